// Peak memory of the WebKit web processes that this node process started (through
// WebKitWebDriver and MiniBrowser), read from /proc: reset the peak, run, read it again.
import fs from 'node:fs';

function residentBytes(pid, field) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]) * 1024;
}

function ourWebProcesses() {
  const parent = new Map();
  const name = new Map();
  for (const pid of fs.readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      name.set(pid, stat.slice(stat.indexOf('(') + 1, close));
      parent.set(pid, stat.slice(close + 2).split(' ')[1]);
    } catch {
      // the process ended meanwhile
    }
  }
  const ours = (pid) => {
    for (let p = pid; p && p !== '0'; p = parent.get(p)) if (p === String(process.pid)) return true;
    return false;
  };
  return [...name].filter(([pid, n]) => n.startsWith('WebKitWebProces') && ours(pid)).map(([pid]) => pid);
}

// Runs `work` and gives its result with the web process whose peak grew most (the one
// that ran the page): its size before (`idle`), its peak, the growth (bytes) and its
// resident size afterwards.
export async function measureWebMemory(work) {
  const before = new Map(ourWebProcesses().map((pid) => {
    fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return [pid, residentBytes(pid, 'VmRSS')];
  }));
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
