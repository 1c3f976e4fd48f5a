#!/usr/bin/env python3
"""The explorer in a real browser: Debian's headless Chromium, driven by
Selenium through chromedriver, against a real zeltad on loopback.

The node loads a fixture chain (its stored nonces make every block valid)
with two addresses replaced by markup that would run a script; a block's
address is not covered by its hashes, so the chain stays valid. A fake peer
holds the next block back until the front page is open, then serves it, so
the page must follow the chain to show it.

Usage: explorer_browser_test.py ZELTAD FIXTURE_DIR OUTPUT_DIR
Screenshots of each page are saved into OUTPUT_DIR. Exits 77 (skipped) when
the browser or Selenium is not installed.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException, WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("python3-selenium is not installed", file=sys.stderr)
    sys.exit(77)

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
MINER = "zlt1devminer0000000000000000000000000000"
# Each would change the title and set a global if it ran.
IMG_MARKUP = "<img src=x onerror=\"window.zltInjected=1;document.title='injected'\">"
SCRIPT_MARKUP = "<script>window.zltInjected=2;document.title='injected'</script>"
FRONT_TITLE = "Latest blocks · Zelta explorer"
WAIT_SECONDS = 20

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get_json(port, target):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{target}", timeout=10) as response:
        return json.loads(response.read())


class FakePeer:
    """Answers STATUS? and GET_BLOCK with a chain that is one block longer
    than the node's once released."""

    def __init__(self, blocks, held_back):
        self.blocks = blocks
        self.held_back = held_back
        self.released = threading.Event()
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def height(self):
        return self.held_back["header"]["height"] if self.released.is_set() else self.blocks[-1]["header"]["height"]

    def block(self, height):
        if self.released.is_set() and height == self.held_back["header"]["height"]:
            return self.held_back
        return next((b for b in self.blocks if b["header"]["height"] == height), None)

    def accept(self):
        while True:
            connection, _ = self.server.accept()
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        with connection, connection.makefile("rwb") as stream:
            for raw in stream:
                line = raw.decode().strip()
                if line == "STATUS?":
                    total = sum(o["value"] for b in self.blocks[1:] for t in b["transactions"] for o in t["outputs"])
                    reply = f"STATUS height={self.height()} total_mined={total}"
                elif line.startswith("GET_BLOCK height="):
                    height = int(line.split("=", 1)[1])
                    block = self.block(height)
                    reply = (f"BLOCK height={height} " + json.dumps(block, separators=(",", ":"))
                             if block else f"BLOCK_NOT_FOUND height={height}")
                else:
                    continue
                stream.write(reply.encode() + b"\n")
                stream.flush()


def start_node(zeltad, data_dir, peer_port):
    ports = {name: free_port() for name in ("p2p", "rpc", "explorer")}
    node = subprocess.Popen(
        [zeltad, "--data-dir", data_dir, "--p2p-bind", f"127.0.0.1:{ports['p2p']}",
         "--rpc-bind", f"127.0.0.1:{ports['rpc']}", "--explorer-bind", f"127.0.0.1:{ports['explorer']}",
         "--peer", f"127.0.0.1:{peer_port}", "--sync-interval", "1", "--mining-threads", "1", "--no-mining"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # Each server says so once it listens, each on a thread of its own and
    # so in any order: the test asks the RPC server and the explorer.
    waiting_for = {"RPC server listening on", "Explorer server listening on"}
    for line in node.stdout:
        waiting_for = {start for start in waiting_for if not line.startswith(start)}
        if not waiting_for:
            threading.Thread(target=lambda: [None for _ in node.stdout], daemon=True).start()
            return node, ports
    raise RuntimeError("the node stopped before its RPC server and explorer listened")


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1000", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def wait_for(driver, condition, what):
    """Polls until `condition` holds; a page being replaced by the next one
    while it is read counts as not yet."""
    try:
        WebDriverWait(driver, WAIT_SECONDS, poll_frequency=0.1,
                      ignored_exceptions=[StaleElementReferenceException]).until(condition)
        check(True, what)
    except TimeoutException:
        check(False, what + " (did not happen within the wait)")


def text_of(driver, css):
    """The text of the first element `css` finds; None when there is none, or
    when the page it was found on was replaced before its text was read
    (chromedriver says so in one of two ways)."""
    found = driver.find_elements(By.CSS_SELECTOR, css)
    if not found:
        return None
    try:
        return found[0].text
    except StaleElementReferenceException:
        return None
    except WebDriverException as error:
        if "does not belong to the document" in str(error):
            return None
        raise


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def search(driver, text):
    box = driver.find_element(By.ID, "search-input")
    box.clear()
    box.send_keys(text, Keys.ENTER)


def no_injected_script_ran(driver, page):
    ran = driver.execute_script("return window.zltInjected !== undefined || document.title === 'injected'")
    check(not ran, f"{page}: no script from a block's text ran")
    check(driver.execute_script("return document.querySelectorAll('img').length") == 0,
          f"{page}: no <img> element came from a block's text")
    check(driver.execute_script("return Array.from(document.scripts).map(s => s.src)") ==
          [driver.execute_script("return location.origin") + "/assets/explorer.js"],
          f"{page}: the only script is the node's own")
    loaded = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    origin = driver.execute_script("return location.origin")
    check(all(name.startswith(origin + "/") for name in loaded),
          f"{page}: everything the page loaded came from the node: {loaded}")


def main():
    zeltad, fixture_dir, output_dir = sys.argv[1:4]
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        print("chromium or chromium-driver is not installed", file=sys.stderr)
        return 77
    os.makedirs(output_dir, exist_ok=True)

    with open(os.path.join(fixture_dir, "chain_200.json")) as fixture:
        blocks = json.load(fixture)["blocks"]
    held_back = blocks[-1]
    blocks = blocks[:-1]
    blocks[-2]["transactions"][0]["outputs"][0]["address"] = SCRIPT_MARKUP
    blocks[-1]["transactions"][0]["outputs"][0]["address"] = IMG_MARKUP
    tip = blocks[-1]["header"]["height"]

    data_dir = tempfile.mkdtemp(prefix="zlt-explorer-browser-")
    node = driver = None
    try:
        with open(os.path.join(data_dir, "chain.json"), "w") as chain_file:
            json.dump({"blocks": blocks}, chain_file, indent=2)
        peer = FakePeer(blocks, held_back)
        node, ports = start_node(zeltad, data_dir, peer.port)
        site = f"http://127.0.0.1:{ports['explorer']}"
        rpc_height = get_json(ports["rpc"], "/status")["height"]
        check(rpc_height == tip, f"the node loaded the chain at height {tip}")

        driver = start_browser()

        # The front page: the height /status answers, the latest 20 blocks.
        driver.get(site + "/")
        wait_for(driver, lambda d: text_of(d, "#height") == str(rpc_height), "the front page shows the height")
        wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#blocks tbody tr")) == 20,
                 "the front page lists 20 blocks")
        rows = driver.find_elements(By.CSS_SELECTOR, "#blocks tbody tr")
        check(rows and rows[0].get_attribute("data-height") == str(tip), "the newest block comes first")
        wait_for(driver, lambda d: "127.0.0.1:" + str(peer.port) in (text_of(d, "#peers tbody") or ""),
                 "the front page lists the peer")
        check(driver.title == FRONT_TITLE, "the front page's title is its own")

        # The markup from the blocks is on the page as text, and did nothing.
        shown = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "#blocks tbody a")]
        check(IMG_MARKUP in shown, "an <img onerror> address is shown as its text")
        check(SCRIPT_MARKUP in shown, "a <script> address is shown as its text")
        no_injected_script_ran(driver, "front page")
        errors = console_errors(driver)
        check(errors == [], f"no error in the front page's console: {errors}")
        driver.save_screenshot(os.path.join(output_dir, "explorer_front.png"))

        # A block mined elsewhere while the page is open appears on it.
        peer.released.set()
        wait_for(driver, lambda d: text_of(d, "#height") == str(tip + 1), "the front page follows the new tip")
        wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#blocks tbody tr")[0]
                 .get_attribute("data-height") == str(tip + 1), "the new block heads the list")
        check(get_json(ports["rpc"], "/status")["height"] == tip + 1, "the node imported the block")
        wait_for(driver, lambda d: (text_of(d, "#peers tbody tr") or "").split()[1:2] == [str(tip + 1)],
                 "the peer is listed with the height it last answered")

        # Search by height.
        search(driver, "42")
        wait_for(driver, lambda d: text_of(d, "#block-height") == "#42", "a search by height opens that block")
        check(driver.current_url == site + "/block/42", "at the block's address")

        # Search by header hash opens that block, with its links.
        wanted = get_json(ports["explorer"], "/api/block/17")
        search(driver, wanted["hash"])
        wait_for(driver, lambda d: text_of(d, "#block-height") == "#17", "a search by hash opens that block")
        wait_for(driver, lambda d: wanted["hash"] in (text_of(d, "#header") or ""), "the block page shows its hash")
        check(driver.find_element(By.ID, "previous-block").get_attribute("href") == site + "/block/16",
              "the block page links the block before")
        check(driver.find_element(By.ID, "next-block").get_attribute("href") == site + "/block/18",
              "the block page links the block after")
        check(console_errors(driver) == [], "no error in the block page's console")
        driver.save_screenshot(os.path.join(output_dir, "explorer_block.png"))

        # Search by address: its balance is the RPC server's.
        search(driver, MINER)
        balance = get_json(ports["rpc"], "/balance/" + MINER)["balance"]
        wait_for(driver, lambda d: text_of(d, "#balance") == f"{balance:,} ZLT",
                 "a search by address opens it, with the balance /balance answers")
        check(text_of(driver, "#address") == MINER, "the address page names the address")
        check(len(driver.find_elements(By.CSS_SELECTOR, "#address-blocks tbody tr")) == 20,
              "the address page shows one page of 20 blocks")
        check(console_errors(driver) == [], "no error in the address page's console")
        driver.save_screenshot(os.path.join(output_dir, "explorer_address.png"))

        # The markup address's own page shows it as text.
        driver.get(site + "/address/" + urllib.parse.quote(IMG_MARKUP, safe=""))
        wait_for(driver, lambda d: text_of(d, "#blocks-total") == "1", "the markup address's page loads")
        check(text_of(driver, "#address") == IMG_MARKUP, "the markup address is its page's text")
        no_injected_script_ran(driver, "markup address page")

        # The picture of block times, drawn as SVG by the page.
        driver.get(site + "/chart")
        wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#interval-chart svg polyline")) == 1 and
                 len(d.find_elements(By.CSS_SELECTOR, "#hash-rate-chart svg polyline")) == 1,
                 "the chart page draws both lines")
        check(console_errors(driver) == [], "no error in the chart page's console")
        driver.save_screenshot(os.path.join(output_dir, "explorer_chart.png"))
    finally:
        if driver is not None:
            driver.quit()
        if node is not None:
            node.terminate()
            node.wait(timeout=30)
        shutil.rmtree(data_dir, ignore_errors=True)

    print(f"{len(failures)} failed" if failures else "all passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
