// Preferences and the activity log in local storage. Local storage can be blocked or
// full, so both are best effort.
export const LANG_STORAGE_KEY = 'vault-lang';
export const THEME_STORAGE_KEY = 'vault-theme';
export const PDF_LANG_STORAGE_KEY = 'vault-pdf-lang';
export const ACTIVITY_STORAGE_KEY = 'vault-activity';

export function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The choice still holds for this run.
  }
}
