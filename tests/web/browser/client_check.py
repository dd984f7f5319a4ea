#!/usr/bin/python3
"""Drives the built-in web client in headless Chromium (Debian's chromium
with chromedriver, through python3-selenium) against a running server.

    client_check.py <base url> <screenshot folder> <handshake folder> [live]

Without "live" it checks every page against the test's fixture database; with
"live" the Devices page and the status badge against the server program with
simulated devices.

Prints one "ok <check>" line per passed check and exits non-zero with a
"FAIL <check>: <why>" line at the first failure. For the checks that need
the server in another state, it writes a request file into the handshake
folder ("database-error", "stop-device", "stop") and waits for the test to answer
with "<name>.done".
"""
import csv
import os
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

BASE, SHOTS, HANDSHAKE = sys.argv[1], sys.argv[2], sys.argv[3]
MODE = sys.argv[4] if len(sys.argv) > 4 else 'fixture'
DOWNLOADS = os.path.join(HANDSHAKE, 'downloads')
XSS = '<img src=x onerror=alert(1)>'
BUILT_IN = {'/', '/app.css', '/app.js', '/chunk_vendors.js', '/favicon.ico', '/img/QuorvelR.360f89fc.png'}


def fail(check, why):
    print('FAIL %s: %s' % (check, why), flush=True)
    sys.exit(1)


def ok(check):
    print('ok ' + check, flush=True)


options = webdriver.ChromeOptions()
options.binary_location = '/usr/bin/chromium'
for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                 '--window-size=1280,800', '--force-device-scale-factor=1', '--lang=en-US'):
    options.add_argument(argument)
os.makedirs(DOWNLOADS, exist_ok=True)
options.add_experimental_option('prefs', {'download.default_directory': DOWNLOADS,
                                          'download.prompt_for_download': False})
service = Service(executable_path='/usr/bin/chromedriver')
driver = webdriver.Chrome(service=service, options=options)
driver.execute_cdp_cmd('Browser.setDownloadBehavior', {'behavior': 'allow', 'downloadPath': DOWNLOADS})
driver.set_window_size(1280, 800)
# The page itself gets 1280x800, whatever the window keeps for its own frame.
driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                       {'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False})


# How long one state may take to show before its check fails: only a bound
# for a page that never gets there. On a busy machine a step that takes a
# second when quiet can take ten times as long, so the bound is far above
# any step's time and the same for every step; the test program's own limit
# counts from the last line printed and is longer still.
STEP_LIMIT = 120


def wait_for(check, condition, seen=None):
    # The page may re-render between finding an element and reading it: such
    # a reading counts as "not yet". seen() tells what was there instead. A
    # long wait prints how long it took, which also tells the test program
    # that the script is still making progress.
    started = time.monotonic()
    try:
        result = WebDriverWait(driver, STEP_LIMIT, ignored_exceptions=(StaleElementReferenceException,)).until(
            lambda d: condition())
    except TimeoutException:
        fail(check, 'timed out after %d s' % STEP_LIMIT + (', seen: %r' % (seen(),) if seen else ''))
    waited = time.monotonic() - started
    if waited >= 10:
        print('  (%s: waited %.0f s)' % (check, waited), flush=True)
    return result


def settled(action):
    # action() finds an element and uses it. The page may draw that element
    # anew in between (the System page's card every 2 s, a table's header
    # and controls after each load): then it finds the new one and tries
    # again. A click on a replaced element never happened, so it is not
    # repeated by this.
    deadline = time.monotonic() + STEP_LIMIT
    while True:
        try:
            return action()
        except StaleElementReferenceException:
            if time.monotonic() >= deadline:
                fail('settled', 'the page drew the element anew for %d s' % STEP_LIMIT)
            time.sleep(0.05)


def text(css):
    for _ in range(20):
        try:
            found = driver.find_elements(By.CSS_SELECTOR, css)
            return found[0].text if found else ''
        except StaleElementReferenceException:
            time.sleep(0.05)  # replaced while being read: read the new one
    return ''


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    driver.save_screenshot(os.path.join(SHOTS, name + '.png'))


def no_alert(check):
    try:
        alert = driver.switch_to.alert
        fail(check, 'a script ran: alert "%s"' % alert.text)
    except NoAlertPresentException:
        pass


def requested_paths():
    return driver.execute_script(
        "return performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))"
        ".map(function (e) { var u = new URL(e.name); return u.pathname + u.search; });")


def count_requests(path):
    return len([p for p in requested_paths() if p == path])


def column(index):
    return [c.text for c in driver.find_elements(By.CSS_SELECTOR, 'table.grid tbody tr td:nth-child(%d)' % index)]


def click_update():
    settled(lambda: driver.find_element(By.XPATH, "//button[normalize-space()='Update']").click())


def one_line_cells(labels):
    """Cells of the given columns whose text takes more than one line: [column, text, line tops]."""
    return driver.execute_script(
        "var out = []; arguments[0].forEach(function (label) {"
        " document.querySelectorAll('td[data-label=\"' + label + '\"]').forEach(function (td) {"
        "  var tops = [], walk = document.createTreeWalker(td, NodeFilter.SHOW_TEXT), text;"
        "  while ((text = walk.nextNode())) {"
        "   var range = document.createRange(); range.selectNodeContents(text);"
        "   Array.prototype.forEach.call(range.getClientRects(), function (r) {"
        "    if (r.width > 0 && !tops.some(function (t) { return Math.abs(t - r.top) < 4; })) tops.push(r.top); }); }"
        "  if (tops.length > 1) out.push([label, td.textContent, tops]); }); });"
        "return out;", labels)


def split_pairs():
    """Check boxes of the filters that sit on another line than the field they
    switch on (the date, result or number field after them): [label, box top,
    field top]."""
    return driver.execute_script(
        "var out = [], boxes = 0; document.querySelectorAll('.filters input[type=date], .filters input[type=number]')"
        ".forEach(function (field) {"
        " var all = Array.prototype.slice.call(document.querySelectorAll('.filters label.check')), box = null;"
        " all.forEach(function (l) { if (l.compareDocumentPosition(field) & Node.DOCUMENT_POSITION_FOLLOWING) box = l; });"
        " if (!box) return; boxes++;"
        " var b = box.getBoundingClientRect(), f = field.getBoundingClientRect();"
        " var mid = function (r) { return r.top + r.height / 2; };"
        " if (Math.abs(mid(b) - mid(f)) > 8 || f.left < b.right - 1) out.push([box.textContent, b.top, f.top]); });"
        "return {pairs: boxes, split: out};")


def handshake(name):
    open(os.path.join(HANDSHAKE, name), 'w').close()
    done = os.path.join(HANDSHAKE, name + '.done')
    deadline = time.monotonic() + STEP_LIMIT
    while time.monotonic() < deadline:
        if os.path.exists(done):
            return
        time.sleep(0.05)
    fail(name, 'the test did not answer')



def fixture_checks():
    """Every page against the fixture database, then an API error and the server stopping."""
    # Home
    driver.get(BASE + '/')
    wait_for('home', lambda: 'All' in text('#status-badge') or 'Some' in text('#status-badge'))
    wait_for('home rows', lambda: len(driver.find_elements(By.CSS_SELECTOR, 'main section:first-child tbody tr td a')) > 0)
    if driver.title != 'Quorvel Server':
        fail('title', driver.title)
    results = [r.text for r in driver.find_elements(By.CSS_SELECTOR, 'main section:first-child tbody tr td:nth-child(5)')]
    if not results or any(float(r) < 0.08 for r in results):
        fail('home over limit', results)
    wait_for('home events', lambda: len(driver.find_elements(By.CSS_SELECTOR, 'main section:nth-child(2) tbody tr')) == 2)
    kinds = [r.text for r in driver.find_elements(By.CSS_SELECTOR, 'main section:nth-child(2) tbody tr td:nth-child(2)')]
    if sorted(kinds) != ['Error', 'Warning']:
        fail('home events are the errors and warnings', kinds)
    shot('home')
    badge_asked = count_requests('/serverStatus.cgi?summary')
    wait_for('badge refresh', lambda: count_requests('/serverStatus.cgi?summary') >= badge_asked + 2)
    ok('home')

    # The time links open the row's report from the server
    link = driver.find_elements(By.CSS_SELECTOR, 'main section:first-child tbody tr td a')[0].get_attribute('href')
    if '/logReport.cgi?logID=' not in link:
        fail('log report link', link)
    driver.get(link)
    wait_for('log report', lambda: 'Test Report' in text('h2'))
    for expected in ('Serial No:', '00000001', 'Location:', 'North Site', 'Limit:'):
        if expected not in text('body'):
            fail('log report', expected)
    no_alert('log report')
    shot('logreport')
    ok('log report link')

    # Log History with paging, filters and cookies
    driver.get(BASE + '/#/LogHistory')
    wait_for('log history', lambda: 'rows)' in text('.pager'))
    pager = text('.pager')
    if 'of 2 (260 rows)' not in pager:
        fail('log history paging', pager)
    if len(driver.find_elements(By.CSS_SELECTOR, 'table.grid tbody tr')) != 250:
        fail('log history page size', len(driver.find_elements(By.CSS_SELECTOR, 'table.grid tbody tr')))
    # "Normal Test" and "Test Successful" once wrapped on every row.
    wrapped = one_line_cells(['Type', 'Outcome'])
    if wrapped:
        fail('type and outcome on one line at 1280x800', wrapped[:3])
    shot('loghistory')
    ok('type and outcome stay on one line')

    def result_header():
        return text('table.grid thead th:nth-child(5)').upper()  # the style sets headers in capitals
    settled(lambda: driver.find_element(By.CSS_SELECTOR, 'table.grid thead th:nth-child(5)').click())
    wait_for('sort by result', lambda: result_header() == 'RESULT ▼')
    results = [float(r) for r in column(5)]
    if len(results) != 250 or results != sorted(results, reverse=True) or results[0] != 0.25:
        fail('sort by result, descending', results[:3] + results[-3:])
    settled(lambda: driver.find_element(By.CSS_SELECTOR, 'table.grid thead th:nth-child(5)').click())
    wait_for('sort by result again', lambda: result_header() == 'RESULT ▲')
    results = [float(r) for r in column(5)]
    if results != sorted(results) or results[0] != 0.0:
        fail('sort by result, ascending', results[:3] + results[-3:])
    ok('log history sorts by a column')

    # Reset once left the sort as it was.
    def time_header():
        return text('table.grid thead th:nth-child(1)').upper()
    settled(lambda: driver.find_element(By.CSS_SELECTOR, 'table.grid thead th:nth-child(1)').click())
    wait_for('sort by time', lambda: time_header() == 'TIME ▼')
    settled(lambda: driver.find_element(By.CSS_SELECTOR, 'table.grid thead th:nth-child(1)').click())
    wait_for('sort by time ascending', lambda: time_header() == 'TIME ▲')
    oldest_first = column(1)[0]
    settled(lambda: driver.find_element(By.XPATH, "//button[normalize-space()='Reset']").click())
    wait_for('reset restores time descending', lambda: time_header() == 'TIME ▼', time_header)
    wait_for('reset shows the newest first', lambda: column(1) and column(1)[0] != oldest_first, lambda: column(1)[:2])
    sent = [p for p in requested_paths() if p.startswith('/deviceLog.cgi')][-1]
    if 'orderby=date%20DESC' not in sent or 'orderand=time%20DESC' not in sent:
        fail('reset restores time descending', sent)
    shot('loghistory-reset')
    ok('reset restores the sort by time, newest first')

    # The three column choices stay on one line of the filter bar.
    tops = driver.execute_script(
        "return ['Serial', 'Location', 'Name'].map(function (t) { var found = null;"
        " document.querySelectorAll('.filters label.check').forEach(function (l) {"
        "  if (l.textContent.trim() === t) found = Math.round(l.getBoundingClientRect().top); });"
        " return found; });")
    if None in tops or len(set(tops)) != 1:
        fail('Serial, Location and Name on one line at 1280x800', tops)
    ok('the column choices stay on one line')

    # One row found: "1 row", not "1 rows". Enter in the search box searches,
    # as Update does.
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.send_keys('Brien', Keys.ENTER)
    wait_for('enter searches', lambda: 'Page 1 of 1 (1 row)' in text('.pager'), lambda: text('.pager'))
    shot('loghistory-one-row')
    ok('Enter in the search box searches')
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.clear()
    click_update()
    wait_for('all rows again', lambda: '(260 rows)' in text('.pager'))
    ok('the pager counts one row as "1 row"')

    settled(lambda: driver.find_element(By.XPATH, "//label[contains(., 'Result')]/input").click())
    number = driver.find_element(By.CSS_SELECTOR, '.filters input[type=number]')
    number.clear()
    number.send_keys('0.1')
    click_update()
    wait_for('result filter', lambda: '(130 rows)' in text('.pager'))
    if any(float(r) < 0.1 for r in column(5)):
        fail('result filter', 'a row under the filter')
    settled(lambda: driver.find_element(By.XPATH, "//button[normalize-space()='Download CSV']").click())
    csv_file = os.path.join(DOWNLOADS, 'deviceLog.csv')
    wait_for('csv download', lambda: os.path.exists(csv_file) and os.path.getsize(csv_file) > 0)
    with open(csv_file, encoding='utf-8', newline='') as f:
        rows = list(csv.reader(f))
    # dateTime, serial, type, outcome, result, first and last name, location
    if len(rows) != 130 or not all(len(r) == 8 and r[1] == '00000001' and r[4] == '0.250' for r in rows):
        fail('csv download has the filtered rows', '%d rows, first %r' % (len(rows), rows[:1]))
    names = set(r[5] for r in rows)
    for expected in ("O'Brien, Sr.", "'=SUM(1+2)", 'Line "one"\nline two'):
        if expected not in names:
            fail('csv fields read back whole, formulas guarded', sorted(names))
    ok('csv download')
    settled(lambda: Select(driver.find_element(By.CSS_SELECTOR, '.filters select')).select_by_visible_text('Calibrations'))
    click_update()
    wait_for('category filter', lambda: '(0 rows)' in text('.pager') and text('table.grid tbody') == 'No rows')
    settled(lambda: Select(driver.find_element(By.CSS_SELECTOR, '.filters select')).select_by_visible_text('Tests'))
    settled(lambda: driver.find_element(By.XPATH, "//label[contains(., 'Result')]/input").click())
    click_update()
    wait_for('filters off', lambda: '(260 rows)' in text('.pager'))
    ok('log history filters')

    settled(lambda: driver.find_element(By.XPATH, "//button[contains(., 'Next')]").click())
    wait_for('log history page 2', lambda: 'Page 2 of 2' in text('.pager'))
    if len(driver.find_elements(By.CSS_SELECTOR, 'table.grid tbody tr')) != 10:
        fail('log history second page', 'wrong row count')
    ok('log history paging')

    serial_box = driver.find_element(By.XPATH, "//label[contains(., 'Serial')]/input")
    serial_box.click()
    settled(lambda: driver.find_element(By.XPATH, "//button[normalize-space()='Update']").click())
    wait_for('serial column', lambda: 'SERIAL' in text('table.grid thead').upper())
    cookie = driver.get_cookie('deviceEventsShowSerial')
    if not cookie or cookie['value'] != 'true' or cookie.get('expiry', 0) < time.time() + 6.9 * 86400:
        fail('cookie', cookie)
    driver.refresh()
    wait_for('cookie after reload', lambda: 'SERIAL' in text('table.grid thead').upper())
    if not driver.find_element(By.XPATH, "//label[contains(., 'Serial')]/input").is_selected():
        fail('cookie after reload', 'serial box not checked')
    ok('cookies keep the filter choices')

    before = len([p for p in requested_paths() if p.startswith('/deviceLog.cgi')])
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.send_keys('a,b')
    settled(lambda: driver.find_element(By.XPATH, "//button[normalize-space()='Update']").click())
    wait_for('search refused', lambda: 'Search words cannot contain' in text('#banner'))
    after = len([p for p in requested_paths() if p.startswith('/deviceLog.cgi')])
    if after != before:
        fail('search refused', 'a query was sent')
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.clear()
    search.send_keys('x/y')
    settled(lambda: driver.find_element(By.XPATH, "//button[normalize-space()='Update']").click())
    time.sleep(0.3)
    if len([p for p in requested_paths() if p.startswith('/deviceLog.cgi')]) != before:
        fail('search refused', 'a query with "/" was sent')
    shot('loghistory-refused-search')
    ok('search words with , or / are refused')

    # Eight words with every column shown, each found in another column
    for label in ('Location', 'Name'):
        box = driver.find_element(By.XPATH, "//label[contains(., '%s')]/input" % label)
        if not box.is_selected():
            box.click()
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.clear()
    search.send_keys('North Normal Test Successful Lee 00000001 1234 0.250')
    click_update()
    wait_for('eight words', lambda: '(126 rows)' in text('.pager'), lambda: text('.pager') + ' | ' + text('#banner'))
    if not driver.execute_script("return document.getElementById('banner').hidden"):
        fail('eight words', text('#banner'))
    sent = [p for p in requested_paths() if p.startswith('/deviceLog.cgi')][-1]
    if len(sent) > 1022:
        fail('eight words', 'a request of %d characters' % len(sent))
    shot('loghistory-eight-words')
    ok('a search of eight words with every column shown')
    before = len([p for p in requested_paths() if p.startswith('/deviceLog.cgi')])
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.clear()
    search.send_keys(' '.join(['Überlänge%d' % i for i in range(8)]) + ' ' + 'x' * 200)
    click_update()
    wait_for('too long', lambda: 'This search is too long' in text('#banner'))
    time.sleep(0.3)  # nothing more is sent
    if len([p for p in requested_paths() if p.startswith('/deviceLog.cgi')]) != before:
        fail('too long', 'the search was sent')
    ok('a search too long for the server is refused with a plain message')

    # Empty date and result fields set no bound
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.clear()
    settled(lambda: driver.find_element(By.XPATH, "//label[contains(., 'Result')]/input").click())
    for field in driver.find_elements(By.CSS_SELECTOR, '.filters input[type=date], .filters input[type=number]'):
        driver.execute_script("arguments[0].value = ''; arguments[0].dispatchEvent(new Event('change'));", field)
    click_update()
    wait_for('empty fields', lambda: '(260 rows)' in text('.pager'), lambda: text('.pager') + ' | ' + text('#banner'))
    if not driver.execute_script("return document.getElementById('banner').hidden"):
        fail('empty fields', text('#banner'))
    shot('loghistory-empty-fields')
    ok('empty date and result fields leave their bounds out')
    settled(lambda: driver.find_element(By.XPATH, "//button[normalize-space()='Reset']").click())
    wait_for('reset', lambda: '(260 rows)' in text('.pager'))

    # Devices, with names and texts a device chose
    driver.get(BASE + '/#/Devices')
    wait_for('devices', lambda: len(driver.find_elements(By.CSS_SELECTOR, '#device-table tbody tr')) == 3)
    table = text('#device-table')
    if table.count(XSS) != 3:
        fail('device name, host name and location shown as text', table)
    if driver.find_elements(By.CSS_SELECTOR, '#device-table img'):
        fail('device name shown as text', 'an img element was made')
    no_alert('devices')
    if 'Online' not in table or 'Offline' not in table:
        fail('devices states', table)
    shot('devices')
    first = driver.execute_script("return document.querySelectorAll('#device-table tbody tr').length")
    wait_for('devices refresh', lambda: len([p for p in requested_paths() if p == '/deviceList.cgi']) >= 2)
    ok('devices')

    driver.refresh()
    wait_for('reload on devices', lambda: len(driver.find_elements(By.CSS_SELECTOR, '#device-table tbody tr')) == 3)
    pages = [p for p in requested_paths() if '.cgi' not in p]
    unexpected = [p for p in pages if p not in BUILT_IN]
    if unexpected:
        fail('reload on devices', unexpected)
    ok('reload fetches only / and built-in files')

    # System: status, events (with the same hostile text), documents
    driver.get(BASE + '/#/System')
    wait_for('system', lambda: 'Database Connection' in text('#system-status'))
    status = text('#system-status')
    for expected in ('SQLite', 'Server Version', 'Port '):
        if expected not in status:
            fail('system status', expected)
    shot('system')
    link = settled(lambda: driver.find_element(By.LINK_TEXT, 'Server Status').get_attribute('href'))
    if not link.endswith('/statusReport.cgi'):
        fail('status report link', link)
    driver.get(link)
    wait_for('status report', lambda: 'Server Status Report' in text('body'))
    for expected in ('Device States', 'Serial 00000001', 'Online', 'Database Version:'):
        if expected not in text('body'):
            fail('status report', expected)
    shot('statusreport')
    ok('status report link')
    driver.get(BASE + '/#/System')
    wait_for('system again', lambda: 'Database Connection' in text('#system-status'))
    driver.get(BASE + '/#/System/events')
    wait_for('system events', lambda: 'rows)' in text('.pager'))
    if XSS not in text('table.grid'):
        fail('event text shown as text', text('table.grid'))
    no_alert('system events')
    shot('system-events')
    search = driver.find_element(By.CSS_SELECTOR, '.filters input[type=search]')
    search.send_keys('Started', Keys.ENTER)
    wait_for('enter searches the system events', lambda: '(1 row)' in text('.pager'), lambda: text('.pager'))
    if column(3) != ['Server Started']:
        fail('enter searches the system events', column(3))
    date = driver.find_element(By.CSS_SELECTOR, '.filters input[type=date]')
    date.send_keys(Keys.ENTER)
    wait_for('enter in a date field updates', lambda: '(1 row)' in text('.pager'), lambda: text('.pager'))
    ok('Enter in the system events search box searches')
    driver.get(BASE + '/#/System/docs')
    wait_for('documents', lambda: 'Quorvel Server Manual' in text('main'))
    href = settled(lambda: driver.find_element(By.LINK_TEXT, 'Quorvel Server Manual').get_attribute('href'))
    sent = driver.execute_async_script(
        "var done = arguments[1]; fetch(arguments[0]).then(function (r) {"
        " done(r.status + ' ' + r.headers.get('Content-Disposition')); }, function (e) { done(String(e)); });", href)
    if sent != '200 attachment; filename="Quorvel Server Manual V2.pdf"':
        fail('manual link', sent)
    links = [a.get_attribute('href') for a in driver.find_elements(By.CSS_SELECTOR, 'main a')]
    if any('example.com' in href for href in links):
        fail('documents', 'a placeholder link: %r' % links)
    missing = driver.execute_async_script(
        "var done = arguments[0]; fetch('/docs.cgi?brochure').then(function (r) {"
        " r.text().then(function (t) { done([r.status, r.headers.get('Content-Type'), t]); }); });")
    if missing[0] != 404 or missing[1] != 'text/html' or 'not installed' not in missing[2] or '/' + 'tmp' in missing[2] \
            or 'manuals' in missing[2]:
        fail('missing brochure', missing)
    driver.get(BASE + '/docs.cgi?brochure')
    wait_for('missing brochure page', lambda: 'Document not installed' in text('h1'))
    shot('docs-not-installed')
    driver.get(BASE + '/#/System/docs')
    wait_for('documents again', lambda: 'Quorvel Server Manual' in text('main'))
    shot('system-docs')
    ok('system')

    # An API error: the red banner and an empty table
    handshake('database-error')
    driver.get(BASE + '/#/LogHistory')
    wait_for('api error', lambda: 'Unable to get total row count.' in text('#banner'))
    if text('table.grid tbody') != 'No rows':
        fail('api error', 'table not empty: ' + text('table.grid tbody'))
    color = driver.execute_script("return getComputedStyle(document.getElementById('banner')).color")
    if not color.startswith('rgb(197, 34, 31'):
        fail('api error banner colour', color)
    shot('loghistory-api-error')
    ok('api error shows the banner and an empty table')

    # The server stops
    driver.get(BASE + '/#/System')
    wait_for('system before stop', lambda: 'Database Connection' in text('#system-status') or 'State' in text('#system-status'))
    handshake('stop')
    wait_for('server unavailable', lambda: text('#status-badge') == 'Server Unavailable')
    wait_for('system offline', lambda: 'Offline' in text('#system-status'))
    shot('server-stopped')
    ok('server stopped')

    # Home opened while the server is down, then the server comes back: the
    # tables ask again as soon as the badge sees it, and the banner goes.
    driver.execute_script("location.hash = '#/'")
    wait_for('home while stopped', lambda: 'Server Unavailable' in text('#banner'))
    shot('home-server-stopped')
    handshake('restart')
    wait_for('banner clears when the server is back',
             lambda: driver.execute_script("return document.getElementById('banner').hidden")
             and len(driver.find_elements(By.CSS_SELECTOR, 'main section:first-child tbody tr td a')) > 0,
             lambda: text('#banner'))
    shot('home-server-back')
    ok('the banner clears when the server is back')


def long_name_checks():
    """Every page at a desktop and a phone size with 100-character location
    and device names: the result and the device state stay in view and the
    page never scrolls sideways."""
    sizes = ((1280, 800), (1000, 800), (800, 800), (720, 800), (390, 844))
    pages = (('home', '/#/', 'main section:first-child tbody tr td a', 'td[data-label=Result]'),
             ('loghistory', '/#/LogHistory', 'table.grid tbody tr td a', 'td[data-label=Result]'),
             ('devices', '/#/Devices', '#device-table tbody td span.badge', 'td[data-label="Device State"]'),
             ('system', '/#/System', '#system-status table', None),
             ('system-events', '/#/System/events', 'table.grid tbody tr td', None),
             ('system-docs', '/#/System/docs', 'ul.links a', None))
    for width, height in sizes:
        driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                               {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 700})
        for name, path, ready, key in pages:
            check = '%s at %dx%d' % (name, width, height)
            driver.get(BASE + path)
            wait_for(check, lambda: len(driver.find_elements(By.CSS_SELECTOR, ready)) > 0)
            if name == 'loghistory':
                for label in ('Serial', 'Location', 'Name'):
                    box = driver.find_element(By.XPATH, "//label[contains(., '%s')]/input" % label)
                    if not box.is_selected():
                        box.click()
                click_update()
                wait_for(check + ' with every column', lambda: len(driver.find_elements(
                    By.CSS_SELECTOR, 'td[data-label="Device Name"], td[data-label=Name]')) > 0)
            # Measured in one script, so a table drawn again in between
            # is never half read; waited for while the page settles.
            def layout():
                return driver.execute_script(
                    "var key = arguments[0], boxes = key ? Array.prototype.slice.call("
                    " document.querySelectorAll(key), 0, 5).map(function (c) {"
                    " var r = c.getBoundingClientRect(); return [r.left, r.right, r.width]; }) : [];"
                    "return {page: document.documentElement.scrollWidth, boxes: boxes,"
                    " titled: document.querySelectorAll('td.text[title^=\"Location\"]').length};", key)

            def fits():
                seen = layout()
                if seen['page'] > width:
                    return False
                if key and (not seen['boxes'] or any(b[0] < 0 or b[1] > width or b[2] < 20 for b in seen['boxes'])):
                    return False
                return name not in ('devices', 'loghistory') or seen['titled'] > 0
            wait_for(check + ': no sideways scrolling, the key column in view, long names whole on hover', fits, layout)
            if name in ('home', 'loghistory') and width >= 1280:
                # With long locations beside them these once wrapped on every row.
                wrapped = one_line_cells(['Type', 'Outcome'])
                if wrapped:
                    fail(check + ': type and outcome on one line', wrapped[:3])
            if name in ('home', 'loghistory') and 700 < width < 1280:
                # Every column's header inside its card, and no table that
                # scrolls sideways on its own.
                def columns_in_view():
                    return driver.execute_script(
                        "var out = []; document.querySelectorAll('section.card').forEach(function (card) {"
                        " var c = card.getBoundingClientRect();"
                        " card.querySelectorAll('table.grid thead th').forEach(function (th) {"
                        "  var r = th.getBoundingClientRect();"
                        "  if (r.left < c.left || r.right > c.right) out.push([th.textContent, r.left, r.right, c.right]); });"
                        " card.querySelectorAll('.table-wrap').forEach(function (w) {"
                        "  if (w.scrollWidth > w.clientWidth) out.push(['scrolls', w.scrollWidth, w.clientWidth]); }); });"
                        "return out;")
                wait_for(check + ': every column in view', lambda: not columns_in_view(), columns_in_view)
            if width < 700 and name in ('home', 'system-events'):
                # A value the row does not have shows no empty label.
                blank = driver.execute_script(
                    "return Array.prototype.filter.call(document.querySelectorAll('table.grid td'), function (td) {"
                    " return td.offsetParent !== null && td.textContent.trim() === '' && !td.classList.contains('empty'); })"
                    ".map(function (td) { return td.getAttribute('data-label'); });")
                if blank:
                    fail(check + ': no empty labels', blank)
            if name in ('loghistory', 'system-events'):
                # Each date's check box once wrapped onto the line above its
                # own field at phone width.
                pairs = split_pairs()
                if pairs['pairs'] < 2 or pairs['split']:
                    fail(check + ': each check box on the line of its field', pairs)
            shot('%s-long-%dx%d' % (name, width, height))
            ok(check)


def live_checks():
    """The Devices page and the badge with simulated devices: both online,
    then one leaves, then the server stops."""
    driver.get(BASE + '/#/Devices')

    def states():
        return [c.text for c in driver.find_elements(By.CSS_SELECTOR, '#device-table tbody td span.badge')]
    wait_for('devices online', lambda: states() == ['Online', 'Online'], lambda: text('#device-table'))
    wait_for('badge all normal', lambda: text('#status-badge') == 'All Systems Normal', lambda: text('#status-badge'))
    shot('live-devices-online')
    ok('simulated devices shown online')
    handshake('stop-device')
    wait_for('device offline', lambda: sorted(states()) == ['Offline', 'Online'], lambda: text('#device-table'))
    wait_for('badge some offline', lambda: text('#status-badge') == 'Some Quorvels are offline',
             lambda: text('#status-badge'))
    shot('live-devices-one-offline')
    ok('a device that leaves is shown offline')
    handshake('stop')
    wait_for('server unavailable', lambda: text('#status-badge') == 'Server Unavailable')
    wait_for('devices banner', lambda: 'Server Unavailable' in text('#banner'))
    shot('live-server-stopped')
    ok('server stopped')


try:
    if MODE == 'live':
        live_checks()
    elif MODE == 'long':
        long_name_checks()
    else:
        fixture_checks()
finally:
    driver.quit()
print('all passed', flush=True)
