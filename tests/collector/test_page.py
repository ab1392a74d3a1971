"""The web page in a real browser (headless Chromium driven by Selenium): the
stations appear, a transfer's progress bar moves, a file uploaded through the
form reaches the emulated station, a received file is listed for download;
with an access token the page asks for it first. Screenshots at a laptop's
and a phone's width go to build/logs/."""
import json
import os
import shutil

import pytest

from harness import BUILD, Collector, Station, line_table, rand_bytes, wait_until

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
LOGS = os.path.join(BUILD, "..", "logs")
pytestmark = pytest.mark.skipif(not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)),
                                reason="chromium and chromium-driver are not installed")


@pytest.fixture
def browser(tmp_path):
    o = Options()
    o.binary_location = CHROMIUM
    o.add_argument("--headless=new")
    o.add_argument("--disable-gpu")
    o.add_argument("--hide-scrollbars")
    o.add_argument("--user-data-dir=" + str(tmp_path / "chromium"))
    if os.geteuid() == 0:  # Chromium's sandbox does not run as root
        o.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service(DRIVER), options=o)
    d.set_window_size(1366, 900)
    yield d
    d.quit()


def screenshot(d, name):
    os.makedirs(LOGS, exist_ok=True)
    height = d.execute_script("return document.documentElement.scrollHeight")
    width = d.get_window_size()["width"]
    d.set_window_size(width, max(600, height + 120))
    path = os.path.abspath(os.path.join(LOGS, name))
    d.save_screenshot(path)
    return path


def scene(work, token=None):
    serve = os.path.join(work, "serve")
    os.makedirs(serve)
    with open(os.path.join(serve, "DAYLOG.TXT"), "wb") as f:
        f.write(b"08:00 start\r\n" * 200)
    st = Station(work, "pty", ["S1,serve=%s,once" % serve, "S2", "S3"])
    extra = ""
    if token:
        path = os.path.join(work, "token")
        with open(path, "w") as f:
            f.write(token)
        extra = "token_file = %s" % json.dumps(path)
    c = Collector(work, [line_table("north", st.device, ["S1", "S2", "S3", "S9"], poll_timeout=50)], http_extra=extra)
    c.token = token
    return st, c.start()


def test_the_page_shows_the_line_and_sends_an_upload_with_its_progress(browser, tmp_path):
    st, c = scene(str(tmp_path))
    d = browser
    wait = WebDriverWait(d, 60, poll_frequency=0.1)
    try:
        d.get(c.url + "/")
        # Read in one script: the rows are redrawn as the stream brings news.
        rows = lambda: dict(d.execute_script(
            "return [...document.querySelectorAll('#stations tbody tr[data-station]')]"
            ".map(r => [r.dataset.station, r.textContent])"))
        wait.until(lambda _: set(rows()) == {"S1", "S2", "S3", "S9"})
        wait.until(lambda _: "online" in rows()["S2"] and "offline" in rows()["S9"])
        wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "#files tr[data-file]"))
        link = d.find_element(By.CSS_SELECTOR, "#files tr[data-file] a.download")
        assert link.get_attribute("href").startswith(c.url + "/api/files/") and "DAYLOG.TXT" in d.find_element(By.ID, "files").text
        assert d.execute_script("return document.querySelector('#lines [data-line=\"north\"] .badge').textContent") == "up"

        # Upload through the form: some 12 s on the line, long enough to watch.
        payload = rand_bytes(300000, 3)
        path = os.path.join(str(tmp_path), "FIRMWARE.BIN")
        with open(path, "wb") as f:
            f.write(payload)
        Select(d.find_element(By.ID, "upload-station")).select_by_value("S2")
        d.find_element(By.ID, "upload-files").send_keys(path)
        d.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait.until(lambda _: "Queued for S2: FIRMWARE.BIN" in d.find_element(By.ID, "upload-result").text)

        bar = lambda: d.execute_script(
            "const p = document.querySelector('#transfers [data-station=\"S2\"] progress');"
            "return p ? [p.value, p.max] : null")
        wait.until(lambda _: bar() and bar()[0] > 0)
        first, top = bar()
        assert top == len(payload)
        wait.until(lambda _: bar() and bar()[0] >= first + 20000)
        assert "Sending FIRMWARE.BIN to S2" in d.find_element(By.ID, "transfers").text
        shot = screenshot(d, "collector-page-laptop.png")
        d.set_window_size(1366, 900)

        wait.until(lambda _: "FIRMWARE.BIN sent" in d.find_element(By.ID, "events").text)
        wait.until(lambda _: d.find_element(By.ID, "transfers-section").get_attribute("hidden") is not None)
        with open(os.path.join(st.store, "S2", "FIRMWARE.BIN"), "rb") as f:
            assert f.read() == payload

        # A bad upload is refused in words, on the page.
        bad = os.path.join(str(tmp_path), "bad name.bin")
        with open(bad, "wb") as f:
            f.write(b"x")
        d.find_element(By.ID, "upload-files").send_keys(bad)
        d.find_element(By.CSS_SELECTOR, "#upload button[type=submit]").click()
        wait.until(lambda _: "space" in d.find_element(By.ID, "upload-result").text)

        d.set_window_size(390, 844)
        wait.until(lambda _: d.find_element(By.CSS_SELECTOR, "#stations thead").value_of_css_property("display") == "none")
        phone = screenshot(d, "collector-page-phone.png")
        # The browser logs the refused upload's 400 itself; nothing else may fail.
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"
                  and not (e["source"] == "network" and "/outbox" in e["message"] and "400" in e["message"])]
        assert not errors, errors
        assert os.path.getsize(shot) > 10000 and os.path.getsize(phone) > 10000
    finally:
        c.stop()
        st.stop()


def test_with_a_token_the_page_asks_for_it(browser, tmp_path):
    token = "page-token-0123456789abcdef"
    st, c = scene(str(tmp_path), token=token)
    d = browser
    wait = WebDriverWait(d, 60, poll_frequency=0.1)
    try:
        d.get(c.url + "/")
        wait.until(lambda _: d.find_element(By.ID, "token-dialog").get_attribute("open") is not None)
        d.find_element(By.ID, "token-input").send_keys(token)
        d.find_element(By.CSS_SELECTOR, "#token-form button").click()
        wait.until(lambda _: d.execute_script("return document.querySelectorAll('#stations tbody tr[data-station]').length") == 4)
        # The live stream carries the token in its header too: a pause shows up.
        wait.until(lambda _: d.find_element(By.ID, "live-text").text == "live")
        d.execute_script("document.querySelector('#lines [data-line=\"north\"] button').click()")
        wait.until(lambda _: d.execute_script(
            "return document.querySelector('#lines [data-line=\"north\"] .badge').textContent") == "paused")
        assert "line north is paused" in d.find_element(By.ID, "events").text
        assert token not in d.current_url
    finally:
        c.stop()
        st.stop()
