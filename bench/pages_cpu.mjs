// Opens `pages` copies of the web page in one headless chromium and keeps
// them open for `seconds`, so the service's CPU can be measured under them.
//   node bench/pages_cpu.mjs <base-url> <pages> <seconds>
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import os from 'node:os';
import fs from 'node:fs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/web/package.json'));
const puppeteer = require('puppeteer-core');

const [base, pages, seconds] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'auralith-pages-'));
const browser = await puppeteer.launch({
  executablePath: process.env.AURALITH_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  userDataDir: profile,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // Every tab counts as visible and keeps its timers at full rate, as
    // pages in separate windows would.
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    '--disable-backgrounding-occluded-windows'],
  defaultViewport: { width: 1280, height: 900 },
});
try {
  for (let i = 0; i < pages; i++) {
    const page = await browser.newPage();
    await page.goto(base + '/', { waitUntil: 'load' });
  }
  console.log('open');
  await new Promise((r) => setTimeout(r, seconds * 1000));
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
