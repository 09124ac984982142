#!/usr/bin/env python3
"""The live page in a real browser: headless Chromium driven through
WebDriver (Selenium), against tamrel-daq serving the simulator and an
emulated instrument on loopback.

    live_browser_test.py TAMREL_DAQ EMULATOR SCREENSHOT_DIR

Exits 77 (skipped) when Chromium, its driver or Selenium are missing,
unless CI is set: then that is a failure. Every wait is bounded.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
CHROMIUM = shutil.which('chromium') or '/usr/bin/chromium'
CHROMEDRIVER = shutil.which('chromedriver') or '/usr/bin/chromedriver'


def need(what, package):
    if os.environ.get('CI'):
        print(f'FAIL: {what} is needed on CI (Debian: {package})')
        sys.exit(1)
    print(f'SKIP: no {what} (Debian: {package}): the live page is not tried in a browser')
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    need('Selenium for this python3', 'python3-selenium')
if not os.access(CHROMIUM, os.X_OK):
    need('chromium', 'chromium')
if not os.access(CHROMEDRIVER, os.X_OK):
    need('chromedriver', 'chromium-driver')

TOOL, EMULATOR, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(SHOTS, exist_ok=True)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print('FAILED:', message)
    return condition


def until(condition, seconds, poll=0.05):
    """condition() until it is truthy or the time is up; its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(poll)


class Process:
    """A child whose standard error (and output) are collected as they come."""

    def __init__(self, args, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self.collect, args=(s, b), daemon=True)
                        for s, b in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    @staticmethod
    def collect(stream, into):
        for line in iter(stream.readline, b''):
            into.append(line.decode(errors='replace'))

    def stderr(self):
        return ''.join(self.err)

    def stdout(self):
        return ''.join(self.out)

    def finish(self, sig=None, seconds=15):
        if sig and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        for r in self.readers:
            r.join(5)
        return code


class Emulator(Process):
    """tamrel-daq-emulator; its first line is the port; commands on stdin."""

    def __init__(self, args):
        super().__init__([EMULATOR] + args, stdin=subprocess.PIPE)
        self.port = until(lambda: self.out[0].strip() if self.out else None, 10)

    def ask(self, command):
        answered = len(self.out)
        self.proc.stdin.write((command + '\n').encode())
        self.proc.stdin.flush()
        return until(lambda: self.out[answered].strip() if len(self.out) > answered else None, 10)


def start_tool(args):
    tool = Process([TOOL] + args)
    url = until(lambda: re.search(r'live page: (\S+)', tool.stderr()), 15)
    if not url:
        tool.finish(signal.SIGTERM)
        raise RuntimeError('no URL from: ' + ' '.join(args) + '\n' + tool.stderr())
    return tool, url.group(1)


def statistics(err):
    """The last statistics line: received, queued in total, dropped, invalid."""
    found = re.findall(r'samples: (\d+) received, (\d+) queued in total, (\d+) dropped, (\d+) invalid', err)
    return tuple(int(x) for x in found[-1]) if found else None


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                '--window-size=1000,900', '--no-first-run', '--disable-extensions'):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(15)
    driver.set_script_timeout(10)
    return driver


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def counters(driver):
    return {k: text(driver, 'c-' + k) for k in ('samples', 'dropped', 'invalid', 'queued', 'gaps', 'outages')}


def shows_value(driver):
    """A number with its unit, and points in the trace."""
    try:
        value = float(text(driver, 'value'))
    except ValueError:
        return None
    unit = text(driver, 'unit')
    points = driver.execute_script('return window.liveView.points()')
    return (value, unit, points) if unit and points > 0 else None


def post(driver, path):
    """A control request from the page itself, without the token: its status."""
    return driver.execute_async_script(
        'const done = arguments[arguments.length - 1];'
        'fetch(arguments[0], {method: "POST"}).then(r => done(r.status), e => done(String(e)));', path)


def read_only_page_on_the_simulator(driver):
    """stream --serve beside a CSV file: value, trace, no controls, 403, the
    counters of the statistics line."""
    with tempfile.TemporaryDirectory() as folder:
        csv = os.path.join(folder, 'run.csv')
        tool, url = start_tool(['stream', '--simulator', '--seconds', '6', '--output', csv, '--serve', '0'])
        try:
            driver.get(url)
            shown = until(lambda: shows_value(driver), 3)
            check(shown, 'within 3 s the page shows a value with its unit and a trace')
            if shown:
                check(shown[1] == 'N', f'the unit is N: {shown}')
            check(not driver.find_element(By.ID, 'controls').is_displayed(), 'a read-only page has no controls')
            check(post(driver, 'api/stop') == 403, 'a forged control request gets 403')
            check(until(lambda: text(driver, 'state') == 'acquiring', 3), 'the state is acquiring')
            time.sleep(1.0)  # a second more of trace for the picture
            driver.save_screenshot(os.path.join(SHOTS, 'simulator.png'))
            code = tool.finish(seconds=20)
            check(code == 0, f'stream --serve ends well: {code}\n{tool.stderr()}')
            stats = statistics(tool.stderr())
            check(stats, 'the tool printed its statistics')
            shown = until(lambda: text(driver, 'state') == 'stopped' and counters(driver), 5)
            check(shown, 'the page shows that the run stopped')
            if stats and shown:
                check((int(shown['samples']), int(shown['dropped']), int(shown['invalid'])) ==
                      (stats[0], stats[2], stats[3]), f'the counters {shown} match the statistics {stats}')
        finally:
            tool.finish(signal.SIGTERM)


def controls_on_the_emulated_instrument(driver):
    """serve --allow-control on a steady signal: tare brings the value to
    zero; stop shows stopped with the counters of the statistics line."""
    emulator = Emulator(['--rate', '1200', '--signal', '250000,0,1'])
    tool, url = start_tool(['serve', '--port', emulator.port, '--listen', '0', '--allow-control'])
    try:
        check('?token=' in url, f'the URL carries the token: {url}')
        driver.get(url)
        shown = until(lambda: shows_value(driver), 3)
        check(shown and abs(shown[0]) > 1, f'a value away from zero before the tare: {shown}')
        check(driver.find_element(By.ID, 'controls').is_displayed(), 'the page shows its controls')
        driver.find_element(By.ID, 'tare').click()
        zero = until(lambda: (shows_value(driver) or (1e9,))[0] == 0.0 or None, 5)
        check(zero, f'the tare brings the value to zero: {text(driver, "value")}')
        driver.save_screenshot(os.path.join(SHOTS, 'emulator-control.png'))
        driver.find_element(By.ID, 'stop').click()
        check(until(lambda: text(driver, 'state') == 'stopped', 5), 'stop shows stopped')
        stats = until(lambda: statistics(tool.stderr()), 5)
        check(stats, 'the stopped run printed its statistics')
        shown = until(lambda: counters(driver)['samples'] == str(stats[0]) and counters(driver), 3) if stats else None
        check(shown and (int(shown['dropped']), int(shown['invalid'])) == (stats[2], stats[3]),
              f'the counters {counters(driver)} match the statistics {stats}')
        driver.find_element(By.ID, 'start').click()
        check(until(lambda: text(driver, 'state') == 'acquiring', 5), 'start acquires again')
        code = tool.finish(signal.SIGTERM)
        check(code == 130, f'serve ends on SIGTERM with status 130: {code}\n{tool.stderr()}')
    finally:
        tool.finish(signal.SIGTERM)
        emulator.finish(signal.SIGTERM)


def unplug_shows_failed(driver):
    """An unplugged instrument: the page says failed, and why."""
    emulator = Emulator(['--rate', '1200'])
    with tempfile.TemporaryDirectory() as folder:
        tool, url = start_tool(['stream', '--port', emulator.port, '--output', os.path.join(folder, 'run.csv'),
                                '--serve', '0'])
        try:
            driver.get(url)
            check(until(lambda: shows_value(driver), 3), 'the page shows the instrument\'s value')
            check(emulator.ask('unplug') == 'ok unplug', 'the emulator unplugs')
            check(until(lambda: text(driver, 'state') == 'failed', 10), 'the page shows failed')
            reason = text(driver, 'reason')
            check(reason.startswith('acquisition failed: '), f'with the reason: {reason!r}')
            driver.save_screenshot(os.path.join(SHOTS, 'emulator-unplugged.png'))
            check(tool.finish(seconds=15) == 1, 'the run ends in failure\n' + tool.stderr())
        finally:
            tool.finish(signal.SIGTERM)
            emulator.finish(signal.SIGTERM)


def main():
    driver = browser()
    try:
        for case in (read_only_page_on_the_simulator, controls_on_the_emulated_instrument, unplug_shows_failed):
            print('---', case.__name__)
            try:
                case(driver)
            except Exception as e:  # one broken case does not hide the others
                check(False, f'{case.__name__}: {type(e).__name__}: {e}')
    finally:
        driver.quit()
    print(f'screenshots in {SHOTS}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
