// Start-up: the first drawing of every view. Runs last.
import { applyLanguage, applyTheme, renderActivity } from './shell-aids.js';
import { renderFileManager } from './file-manager-view.js';
import { updateSecurityLevel } from './create.js';
import { resolveSharedLink } from './share-links.js';

applyTheme();
applyLanguage();
updateSecurityLevel(document.getElementById('securityLevel').value);
renderActivity();
renderFileManager();
resolveSharedLink();
