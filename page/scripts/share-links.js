// Share links: a vault opened from the page's address.
import { t } from './texts.js';
import { switchView, toast } from './shell.js';
import { dbGetRecord } from './store-db.js';
import { SHARE_LINK_PARAM } from './workflow-steps.js';
import { fmUnlockFlow } from './file-manager.js';

const SHARED_UNLOCK_DELAY_MS = 300;

export async function resolveSharedLink() {
  const id = new URLSearchParams(location.search).get(SHARE_LINK_PARAM);
  if (!id) return;
  let record;
  try {
    record = await dbGetRecord(id);
  } catch {
    return; // a database that cannot be opened leaves the link unresolved, silently
  }
  if (!record) {
    toast(t('fm.notFoundShared'), 'error');
    return;
  }
  switchView('filemanager');
  setTimeout(() => fmUnlockFlow(id), SHARED_UNLOCK_DELAY_MS);
}
