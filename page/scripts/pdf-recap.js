// The one-page PDF recap of a created vault.
import { PDF_LANG_STORAGE_KEY, readStored, writeStored } from './preferences.js';
import { currentLang, tLang } from './texts.js';
import { formatBytes, formatDate, showKeyedText, showPlainText } from './helpers.js';
import { toast } from './shell.js';
import { foldSaveName } from './file-manager-view.js';
import { vaultDetailRows } from './workflow-steps.js';

const RECAP_NAME_MAX_CHARS = 48;
const RECAP_VALUE_MAX_CHARS = 80;

// "en" prints English, any other value Italian; read once when the script starts.
// Any stored text counts, the empty one too; only a missing value takes the interface language.
export let pdfLangOverride = readStored(PDF_LANG_STORAGE_KEY) ?? currentLang;

const RECAP_TEXTS = {
  en: {
    warning1: 'Contains the vault password. Store this PDF safely.',
    warning2: 'Maximum allowed expiration: 1 day.',
    fileSection: 'Protected file',
    name: 'Name',
    type: 'Type',
    size: 'Size',
    created: 'Created',
    rulesSection: 'Security rules',
    expiry: 'Expiration',
    noExpiry: 'None',
    opens: 'Opens',
    unlimited: 'Unlimited',
    security: 'Security',
    vaultId: 'Vault ID',
    accessSection: 'Access and sharing',
    password: 'Password',
    link: 'Share link',
  },
  it: {
    warning1: 'Contiene la password del vault. Conserva questo PDF in un posto sicuro.',
    warning2: 'Scadenza massima consentita: 1 giorno.',
    fileSection: 'File protetto',
    name: 'Nome',
    type: 'Tipo',
    size: 'Dimensione',
    created: 'Creato',
    rulesSection: 'Regole di sicurezza',
    expiry: 'Scadenza',
    noExpiry: 'Nessuna',
    opens: 'Aperture',
    unlimited: 'Illimitate',
    security: 'Sicurezza',
    vaultId: 'ID vault',
    accessSection: 'Accesso e condivisione',
    password: 'Password',
    link: 'Link condivisione',
  },
};

const RECAP_LAYOUT = {
  margin: 42,
  top: 60,
  header: { fill: [0, 120, 212], height: 90, radius: 12, titleSize: 22, subtitleSize: 11, advance: 120 },
  warning: { fill: [255, 247, 237], text: [154, 52, 18], height: 45, radius: 8, size: 10, advance: 65 },
  section: { text: [17, 24, 39], size: 13, advance: 18, gapAfter: 10 },
  row: {
    fill: [248, 250, 252],
    label: [71, 85, 105],
    value: [17, 24, 39],
    height: 28,
    radius: 5,
    size: 9,
    valueX: 150,
    advance: 34,
  },
  pageBreakY: 750,
  newPageY: 50,
};

export function updatePdfRecapCard(recap) {
  document.getElementById('pdfRecapCard').classList.toggle('is-ready', Boolean(recap));
  document.getElementById('downloadRecapPdfBtn2').disabled = !recap;
  const title = document.getElementById('pdfRecapFile');
  const details = document.getElementById('pdfRecapDetails');
  const vault = recap && recap.vault;
  if (!vault) {
    showKeyedText(title, 'pdf.emptyTitle');
    showKeyedText(details, 'pdf.emptyText');
    return;
  }
  const [size, , expiry, opens] = vaultDetailRows(vault).map(([, value]) => value);
  showPlainText(title, 'PDF: ' + vault.fileName);
  showPlainText(details, `${size} · ${expiry} · ${opens}`);
}

function recapPdfFileName(fileName) {
  return foldSaveName(fileName).slice(0, RECAP_NAME_MAX_CHARS) + '-recap.pdf';
}

// The three sections of the recap, each a title and its [label, value] rows.
function recapSections(recap, texts) {
  const vault = recap.vault;
  return [
    [
      texts.fileSection,
      [
        [texts.name, vault.fileName || 'vault'],
        [texts.type, vault.mimeType || 'application/octet-stream'],
        [texts.size, formatBytes(vault.size)],
        [texts.created, formatDate(vault.createdAt)],
      ],
    ],
    [
      texts.rulesSection,
      [
        [texts.expiry, vault.expiresAt ? formatDate(vault.expiresAt) : texts.noExpiry],
        [texts.opens, vault.maxOpens > 0 ? `${vault.maxOpens} max` : texts.unlimited],
        [texts.security, `AES-${vault.keyLength}-GCM`],
        [texts.vaultId, vault.id],
      ],
    ],
    [
      texts.accessSection,
      [
        [texts.password, recap.password],
        [texts.link, recap.link],
      ],
    ],
  ];
}

// Draws the one-page recap and gives the document; the password lives only in it and in memory.
function buildVaultRecapPdf(recap) {
  const lang = pdfLangOverride === 'en' ? 'en' : 'it';
  const texts = RECAP_TEXTS[lang];
  const L = RECAP_LAYOUT;
  const doc = new window.jspdf.jsPDF({ unit: 'pt', format: 'a4' });
  const M = L.margin;
  const B = doc.internal.pageSize.getWidth() - 2 * M;
  let y = L.top;

  doc.setFillColor(...L.header.fill);
  doc.roundedRect(M, y, B, L.header.height, L.header.radius, L.header.radius, 'F');
  doc.setTextColor(255, 255, 255);
  doc.setFont('helvetica', 'bold');
  doc.setFontSize(L.header.titleSize);
  doc.text('Vault Recap', M + 20, y + 36);
  doc.setFont('helvetica', 'normal');
  doc.setFontSize(L.header.subtitleSize);
  doc.text(tLang(lang, 'pdf.subtitle'), M + 20, y + 60);
  y += L.header.advance;

  doc.setFillColor(...L.warning.fill);
  doc.roundedRect(M, y, B, L.warning.height, L.warning.radius, L.warning.radius, 'F');
  doc.setTextColor(...L.warning.text);
  doc.setFont('helvetica', 'normal');
  doc.setFontSize(L.warning.size);
  doc.text(texts.warning1, M + 16, y + 22);
  doc.text(texts.warning2, M + 16, y + 36);
  y += L.warning.advance;

  for (const [title, rows] of recapSections(recap, texts)) {
    doc.setTextColor(...L.section.text);
    doc.setFont('helvetica', 'bold');
    doc.setFontSize(L.section.size);
    doc.text(title, M, y);
    y += L.section.advance;
    for (const [label, value] of rows) {
      if (y > L.pageBreakY) {
        doc.addPage();
        y = L.newPageY;
      }
      doc.setFillColor(...L.row.fill);
      doc.roundedRect(M, y - 10, B, L.row.height, L.row.radius, L.row.radius, 'F');
      doc.setFont('helvetica', 'bold');
      doc.setFontSize(L.row.size);
      doc.setTextColor(...L.row.label);
      doc.text(label, M + 10, y + 5);
      doc.setFont('helvetica', 'normal');
      doc.setFontSize(L.row.size);
      doc.setTextColor(...L.row.value);
      doc.text(String(value).slice(0, RECAP_VALUE_MAX_CHARS), M + L.row.valueX, y + 5);
      y += L.row.advance;
    }
    y += L.section.gapAfter;
  }
  return doc;
}

export function downloadVaultRecapPdf(recap) {
  if (!recap) return;
  if (!window.jspdf || typeof window.jspdf.jsPDF !== 'function') {
    toast('jsPDF not available', 'error');
    return;
  }
  buildVaultRecapPdf(recap).save(recapPdfFileName(recap.vault.fileName));
}

export function onPdfLanguageChange(event) {
  pdfLangOverride = event.target.value;
  writeStored(PDF_LANG_STORAGE_KEY, pdfLangOverride);
}
