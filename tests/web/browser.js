// The vekweb page in Debian's chromium, headless, in front of a real daemon
// on simulated GPIO: log in, switch an output, see a feedback change, press
// a pulsed device's button, read a door contact, switch one on for a time
// and see its time left go down, see the daemon's loss on the page without
// reloading it, log out. The browser's console must stay free of errors. Run in a network namespace of its own
// (tests/netns-run): it listens on 127.0.0.1 ports 1962 and 8080.
//   node browser.js BUILD_DIR
'use strict';
const puppeteer = require('puppeteer-core');
const {spawn, execFileSync} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const bin = path.resolve(process.argv[2] || '../../build/test');
const base = 'http://127.0.0.1:8080';
const password = 'phone password';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vekweb-browser-'));
// OUT3 pulsed: a button on the page; DOOR a contact (an input, no output).
// OUT3, OUT4 and DOOR are not in vekweb's file: it learns them from the
// daemon's table.
const env = {
  PATH: process.env.PATH, VEKCTRL_GPIO: 'sim', VEKCTRL_PULSE: 'OUT3:1500', HOME: dir,
  VEKCTRL_DEVICES: 'OUT1:4:20:8,OUT2:5:21:9,OUT3:6:22:10,OUT4:7:23:11,DOOR:-:24',
};
const children = [];

function start(program, args) {
  const out = fs.openSync(path.join(dir, path.basename(program) + '.log'), 'a');
  const child = spawn(program, args, {cwd: dir, env, stdio: ['ignore', out, out]});
  children.push(child);
  return child;
}

function veksim(...args) {
  return execFileSync(path.join(bin, 'veksim'), args, {cwd: dir, env}).toString().trim();
}

async function until(what, pred, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      if (await pred()) return;
    } catch (e) { /* not yet */ }
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 25));
  }
}

function step(text) { console.log('web: ' + text); }

async function main() {
  let daemon = start(path.join(bin, 'vekctrl'), ['main']);
  const hash = execFileSync(path.join(bin, 'vekweb'), ['--hash-password'],
                            {input: password + '\n', env}).toString().trim();
  fs.writeFileSync(path.join(dir, 'password'), hash + '\n', {mode: 0o600});
  fs.writeFileSync(path.join(dir, 'vekweb.toml'), `poll_interval = 0.5
timeout = 0.2
missed_replies = 2
[web]
listen = "127.0.0.1"
password_file = "${dir}/password"
[[daemon]]
server = "main"
name = "Workshop"
[daemon.devices]
OUT1 = "Heater"
OUT2 = "Lamp"
`);
  start(path.join(bin, 'vekweb'), ['--config', path.join(dir, 'vekweb.toml')]);
  await until('vekweb', async () => (await fetch(base + '/api/session')).ok);

  const args = ['--disable-gpu'];
  if (process.getuid() === 0) args.push('--no-sandbox'); // root has no user namespace sandbox
  const browser = await puppeteer.launch({executablePath: '/usr/bin/chromium', headless: true,
                                          args});
  const problems = [];
  try {
    const page = await browser.newPage();
    await page.setViewport({width: 390, height: 844, isMobile: true, hasTouch: true});
    page.on('console', m => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
    page.on('pageerror', e => problems.push('page error: ' + e.message));
    page.on('requestfailed', r => {
      // The event stream is cut when the page logs out or closes.
      if (!r.url().endsWith('/api/events')) problems.push('request failed: ' + r.url());
    });
    page.on('request', r => {
      if (!r.url().startsWith(base) && !r.url().startsWith('data:'))
        problems.push('loaded from elsewhere: ' + r.url());
    });

    await page.goto(base + '/');
    step('log in');
    await page.waitForSelector('#password', {visible: true});
    await page.type('#password', password);
    await page.click('#login button[type=submit]');
    const heater = await page.waitForSelector('::-p-aria([name="Heater"][role="switch"])');
    await page.waitForSelector('::-p-aria([name="Lamp"][role="switch"])');
    const checked = () => heater.evaluate(b => b.getAttribute('aria-checked'));
    await until('the switches enabled', () => heater.evaluate(b => !b.disabled));
    // Its feedback inactive and no order yet: the daemon has not told the
    // state, and the switch shows it as unknown rather than off.
    step('an unknown state is shown as unknown');
    if (await checked() !== 'mixed') throw new Error('Heater is ' + await checked() + ', not mixed');
    const unknownMark = () => page.$eval('[data-device="OUT1"] .unknown',
                                         e => getComputedStyle(e).display !== 'none');
    if (!(await unknownMark())) throw new Error('no "state unknown" mark on Heater');
    step('the policy forbids inline script');
    const seen = problems.length;
    const ran = await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.injected = true;';
      document.body.append(s);
      return window.injected === true;
    });
    if (ran) throw new Error('an injected inline script ran');
    // Chromium reports the refusal on the console: expected here.
    problems.splice(seen, problems.length - seen,
                    ...problems.slice(seen).filter(p => !/Content Security Policy/.test(p)));
    step('fits a phone, follows dark mode');
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    if (wide > 390) throw new Error('the page is ' + wide + ' px wide on a 390 px screen');
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'light'}]);
    const light = await background();
    await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'dark'}]);
    const dark = await background();
    if (light === dark) throw new Error('the same background in light and dark mode: ' + dark);
    // Marks this document, to see that nothing below reloads it.
    await page.evaluate(() => { window.sameDocument = true; });

    step('switch Heater on');
    await heater.click();
    await until('GPIO 4 high', () => veksim('get', '4') === '1');
    await until('the switch on', async () => await checked() === 'true');
    if (await unknownMark()) throw new Error('"state unknown" still shown on a known state');

    step('feedback of Heater pulled active');
    const feedback = () => page.$eval('[data-device="OUT1"] .feedback', e => e.textContent);
    if (await feedback() !== 'feedback: OFF') throw new Error('feedback is ' + await feedback());
    veksim('set', '20', '0');
    await until('feedback ON on the page', async () => await feedback() === 'feedback: ON');

    step('the table learnt from the daemon: OUT3 a button, OUT4 a switch');
    const press = await page.waitForSelector('::-p-aria([name="Press OUT3"][role="button"])');
    await page.waitForSelector('::-p-aria([name="OUT4"][role="switch"])');
    if (await page.$('[data-device="OUT3"] [role=switch]'))
      throw new Error('the pulsed OUT3 is shown as a switch');
    step('press OUT3: on, and off again by its pulse');
    await until('OUT3 enabled', () => press.evaluate(b => !b.disabled));
    await press.click();
    await until('GPIO 6 high', () => veksim('get', '6') === '1');
    await until('GPIO 6 low again', () => veksim('get', '6') === '0', 4000);

    step('the door contact a reading, no control; closed, it reads ON');
    const door = () => page.$eval('[data-device="DOOR"] .reading', e => e.textContent);
    await until('DOOR reads OFF', async () => await door() === 'OFF');
    if (await page.$('[data-device="DOOR"] button, [data-device="DOOR"] select'))
      throw new Error('the sensor DOOR has a control');
    veksim('set', '24', '0');
    await until('DOOR reads ON', async () => await door() === 'ON');

    step('Lamp on for 10 min: its time left shown, going down');
    const lamp = await page.waitForSelector('::-p-aria([name="Lamp"][role="switch"])');
    const left = () => page.$eval('[data-device="OUT2"] .left',
                                  e => getComputedStyle(e).display === 'none' ? '' : e.textContent);
    if (await left() !== '') throw new Error('a time left shown before any timer: ' + await left());
    await page.select('select[aria-label="Lamp: on for"]', '600');
    await lamp.click();
    await until('GPIO 5 high', () => veksim('get', '5') === '1');
    const seconds = text => {
      const m = /^off in (\d+):(\d\d)$/.exec(text);
      return m ? Number(m[1]) * 60 + Number(m[2]) : NaN;
    };
    await until('a time left on Lamp', async () => seconds(await left()) > 0);
    const first = seconds(await left());
    if (first > 600 || first < 590) throw new Error('Lamp shows ' + await left());
    await until('the time left going down', async () => seconds(await left()) <= first - 2, 5000);
    step('Lamp off before its time: no time left');
    await lamp.click();
    await until('GPIO 5 low', () => veksim('get', '5') === '0');
    await until('the time left gone', async () => await left() === '');

    step('daemon killed');
    const mark = () => page.$eval('section[data-server="main"] .unavailable',
                                  e => getComputedStyle(e).display !== 'none');
    if (await mark()) throw new Error('"unavailable" shown while the daemon answers');
    daemon.kill('SIGKILL');
    await until('"unavailable" on the page', mark);
    await until('the switch disabled', () => heater.evaluate(b => b.disabled));
    step('daemon started again');
    daemon = start(path.join(bin, 'vekctrl'), ['main']);
    await until('available again', async () => !(await mark()), 8000);

    if (!(await page.evaluate(() => window.sameDocument === true)))
      throw new Error('the page was reloaded');

    step('log out');
    await page.click('#logout');
    await page.waitForSelector('#password', {visible: true});
    if (await page.$('[role=switch]')) throw new Error('switches still shown after logout');
    const r = await page.evaluate(async () => (await fetch('/api/session')).json());
    if (r.logged_in) throw new Error('still logged in after logout');
  } finally {
    await browser.close();
  }
  if (problems.length) throw new Error('the browser saw:\n  ' + problems.join('\n  '));
  step('passed');
}

main().then(() => 0, e => { console.error('web: FAILED: ' + (e.stack || e)); return 1; })
  .then(status => {
    for (const c of children) c.kill('SIGTERM');
    if (status) {
      for (const f of fs.readdirSync(dir).filter(f => f.endsWith('.log')))
        console.error('--- ' + f + '\n' + fs.readFileSync(path.join(dir, f)));
    }
    fs.rmSync(dir, {recursive: true, force: true});
    process.exit(status);
  });
