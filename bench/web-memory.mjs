// Peak memory of the WebKit web processes that this node process started (through
// WebKitWebDriver and MiniBrowser), read from /proc: reset the peak, run, read it again.
import { WEB_PROCESS_NAME, processTable, resetPeak, statusMB } from './proc-memory.mjs';

const residentBytes = (pid, field) => statusMB(pid, field) * 2 ** 20;

function ourWebProcesses() {
  const table = processTable();
  const ours = (pid) => {
    for (let p = pid; p && p !== '0'; p = table.get(p)?.parent) if (p === String(process.pid)) return true;
    return false;
  };
  return [...table].filter(([pid, { name }]) => name.startsWith(WEB_PROCESS_NAME) && ours(pid)).map(([pid]) => pid);
}

// Runs `work` and gives its result with the web process whose peak grew most (the one
// that ran the page): its size before (`idle`), its peak, the growth (bytes) and its
// resident size afterwards.
export async function measureWebMemory(work) {
  const before = new Map(
    ourWebProcesses().map((pid) => {
      resetPeak(pid);
      return [pid, residentBytes(pid, 'VmRSS')];
    }),
  );
  const result = await work();
  let best = { idle: 0, peak: 0, resident: 0 };
  for (const [pid, idle] of before) {
    const peak = residentBytes(pid, 'VmHWM');
    if (peak - idle >= best.peak - best.idle) best = { idle, peak, resident: residentBytes(pid, 'VmRSS') };
  }
  return { result, ...best, peakGrowth: best.peak - best.idle };
}

export const mib = (bytes) => `${(bytes / (1 << 20)).toFixed(0)} MiB`;
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
