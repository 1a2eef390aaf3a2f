#!/usr/bin/env python3
"""The client's proof through a real browser, the whole loop.

A 2-format x 3-language run made against the protocol simulator; its proof
opened from disk in headless chromium; a pin placed on the 9:16 Thai variant
by a click, with a comment, and "Changes required" chosen; a centre pin by
Enter on the 1:1 Arabic variant; saved; the downloaded decisions imported
with `decisions --revise`; and the revision's request carries the pin's
comment and its position. Every request the page attempts is recorded: the
page's own file and its embedded images, nothing else.

Usage: proof_loop_test.py CLI SIMULATOR SHARED_DIR [SCREENSHOT.png]
"""

import base64
import json
import os
import secrets
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from headless_chromium import Browser, chromium_path  # noqa: E402

HOSTILE = "Fresh every day </script><script>alert(1)</script> & <b>\"'"
THAI = "สดใหม่ทุกวัน"
ARABIC = "طازج كل يوم"
PIN_COMMENT = "make the logo larger"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)


def run(cli, args, env, expect=0):
    done = subprocess.run([cli] + args, env=env, capture_output=True, text=True, timeout=300)
    if expect is not None and done.returncode != expect:
        raise SystemExit("tovra-vorid-cli %s exited %d:\n%s\n%s" % (args[0], done.returncode, done.stdout, done.stderr))
    return done


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__)
    cli, simulator_binary, shared = sys.argv[1:4]
    screenshot = sys.argv[4] if len(sys.argv) > 4 else None
    if not chromium_path():
        print("SKIP: chromium is not installed (scripts/setup installs it)")
        return 77

    work = tempfile.mkdtemp(prefix="tovra-proof-")
    simulator = subprocess.Popen([simulator_binary, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        url = simulator.stdout.readline().strip().split()[-1]
        env = dict(os.environ, GOOGLE_GEMINI_BASE_URL=url, GOOGLE_API_KEY="throwaway-" + secrets.token_hex(16),
                   XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"), QT_QPA_PLATFORM="offscreen",
                   ASAN_OPTIONS="detect_leaks=0")
        env.pop("GEMINI_API_KEY", None)
        env.pop("GOOGLE_GENAI_USE_VERTEXAI", None)
        master = os.path.join(shared, "testdata", "images", "jpeg_exif_orientation_1_landscape.jpg")
        out = os.path.join(work, "out")
        project = run(cli, ["new", "--master", master, "--out", os.path.join(work, "campaign"), "--output", out],
                      env).stdout.strip().splitlines()[-1]
        copy = os.path.join(work, "copy.json")
        with open(copy, "w", encoding="utf-8") as file:
            json.dump([{"source": HOSTILE, "role": "headline", "translate": True, "box": [0.1, 0.1, 0.8, 0.2],
                        "translations": {"th": THAI, "ar": ARABIC}}], file, ensure_ascii=False)
        approved = run(cli, ["approve", "--project", project, "--copy", copy, "--out", os.path.join(work, "approved"),
                             "--languages", "en,th,ar"], env).stdout.strip().splitlines()[-1]
        batch = run(cli, ["batch", "--project", approved, "--formats", "9:16,1:1", "--languages", "en,th,ar",
                          "--quality", "1K", "--output", out], env)
        run_folder = batch.stdout.strip().splitlines()[-1]
        run_name = os.path.basename(run_folder)

        page = os.path.join(work, "proof.html")
        made = run(cli, ["proof", run_folder, "--out", page], env)
        check("6 variants" in made.stdout, "the proof names six variants: " + made.stdout)
        again = run(cli, ["proof", run_folder, "--out", page], env, expect=2)
        check(again.stderr == "proof.html already exists; choose a new name for the proof.\n",
              "an existing page is refused in one sentence: " + again.stderr)
        check(sorted(os.listdir(os.path.join(run_folder, "Details"))) ==
              sorted(f for f in os.listdir(os.path.join(run_folder, "Details")) if not f.startswith("decisions_")),
              "the proof writes nothing into the run")

        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        with Browser() as browser:
            decisions = drive(browser, page, run_name, downloads, screenshot)
        check(decisions is not None, "the page saved a decisions file")
        if decisions is None:
            return 1

        thai = [v for v in decisions["variants"] if v["format"] == "9:16" and v["language"] == "th"]
        check(len(thai) == 1 and thai[0]["decision"] == "changes_required", "the Thai story is marked Changes required")
        check(len(thai) == 1 and len(thai[0]["pins"]) == 1 and thai[0]["pins"][0]["comment"] == PIN_COMMENT,
              "the Thai story carries its pin")
        check(decisions["run"] == run_name and decisions["reviewer"] == "Dana Client", "run and reviewer are saved")
        check(set(decisions) == {"run", "proof", "reviewer", "saved", "variants"}, "the file has the issue's form")

        saved = os.path.join(downloads, run_name + "-decisions.json")
        imported = run(cli, ["decisions", run_folder, saved, "--revise"], env)
        folders = [line for line in imported.stdout.splitlines() if os.path.basename(line).startswith("Tovra_Adapt_Revision_")]
        check(len(folders) == 2, "two revisions were made: " + imported.stdout + imported.stderr)
        prompts = {}
        for folder in folders:
            with open(os.path.join(folder, "Details", "manifest.json"), encoding="utf-8") as file:
                record = json.load(file)
            with open(os.path.join(folder, "Details", "prompt.txt"), encoding="utf-8") as file:
                prompts[(record["format"], record["language"])] = (record["instruction"], file.read())
        instruction, prompt = prompts.get(("9:16", "th"), ("", ""))
        line = "Near the lower left (x 18 %, y 83 %): " + PIN_COMMENT + "."
        check(instruction == line, "the Thai revision's instruction is the pin's line: " + repr(instruction))
        check(prompt.endswith(line), "the revision request carries the pin's comment and position")
        check(prompts.get(("1:1", "ar"), ("", ""))[0] == "Near the centre (x 50 %, y 50 %): Price is wrong.",
              "the Enter pin sits at the centre: " + repr(prompts.get(("1:1", "ar"))))
        check(os.path.exists(os.path.join(run_folder, "Details", "decisions_1.json")), "the decisions are kept")

        other = dict(decisions, run="Tovra_Adaptations_AI_000000000000")
        other_file = os.path.join(work, "other.json")
        with open(other_file, "w", encoding="utf-8") as file:
            json.dump(other, file)
        refused = run(cli, ["decisions", run_folder, other_file], env, expect=2)
        check(refused.stderr == "The decisions file answers the proof of another run, not of %s.\n" % run_name,
              "another run's decisions are refused in one sentence: " + refused.stderr)
    finally:
        simulator.terminate()
        simulator.wait(timeout=10)
    return 1 if failures else 0


def drive(browser, page, run_name, downloads, screenshot):
    browser.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads, eventsEnabled=True)
    for domain in ("Page", "Network", "Runtime", "Log"):
        browser.call(domain + ".enable")
    page_url = "file://" + page
    browser.call("Page.navigate", url=page_url)
    browser.wait_for("Page.loadEventFired", timeout=60)

    check(browser.evaluate("document.querySelectorAll('article.variant').length") == 6, "six variants are shown")
    check(browser.evaluate("document.scripts.length") == 1, "the hostile copy adds no script")
    check(browser.evaluate("[...document.querySelectorAll('.copy li')].some(li => li.textContent === %s)"
                           % json.dumps(HOSTILE)), "the hostile copy shows as text")
    check(browser.evaluate("getComputedStyle(document.querySelector('article[data-language=ar] .copy ul')).direction")
          == "rtl", "Arabic copy reads right to left")
    check(browser.evaluate("document.querySelector('article[data-language=ar] .caption bdi').dir") == "rtl",
          "the Arabic caption's own name is right to left")
    check(browser.evaluate("document.querySelector('article[data-format=\"9:16\"][data-language=th] .caption')"
                           ".textContent")
          == "9:16 · Thai · ภาษาไทย", "the Thai caption")
    radios = browser.evaluate("[...document.querySelector('article.variant fieldset').querySelectorAll('label')]"
                              ".map(l => l.textContent.trim())")
    check(radios == ["Approved", "Approved with changes", "Changes required"], "the decision names: %r" % radios)

    # A name, then a pin by a click on the Thai story.
    browser.evaluate("document.getElementById('reviewer').focus()")
    browser.type_text("Dana Client")
    thai = "document.querySelector('article[data-format=\"9:16\"][data-language=th]')"
    box = browser.evaluate(thai + ".querySelector('.board').scrollIntoView({block: 'center'}), (() => { const r = "
                           + thai + ".querySelector('.board').getBoundingClientRect(); "
                           "return [r.left, r.top, r.width, r.height]; })()")
    browser.click(box[0] + 0.18 * box[2], box[1] + 0.83 * box[3])
    check(browser.evaluate(thai + ".querySelectorAll('.marker').length") == 1, "the click placed a marker")
    check(browser.evaluate("document.activeElement.tagName") == "TEXTAREA", "the new pin's comment has the focus")
    browser.type_text(PIN_COMMENT)
    label = browser.evaluate("(() => { const l = [..." + thai + ".querySelectorAll('fieldset label')].find(l => "
                             "l.textContent.trim() === 'Changes required'); l.scrollIntoView({block: 'center'}); "
                             "const r = l.getBoundingClientRect(); return [r.left + 8, r.top + r.height / 2]; })()")
    browser.click(label[0], label[1])

    # A pin by the keyboard: Enter on the focused Arabic square pins its centre.
    arabic = "document.querySelector('article[data-format=\"1:1\"][data-language=ar]')"
    browser.evaluate(arabic + ".querySelector('.board').focus()")
    browser.key("Enter", text="\r")
    browser.type_text("Price is wrong")
    browser.evaluate("(() => { const r = " + arabic + ".querySelector('input[value=approved_with_changes]'); "
                     "r.focus(); })()")
    browser.key(" ", code="Space", text=" ")
    check(browser.evaluate("document.getElementById('counts').textContent") ==
          "Approved 0 · Approved with changes 1 · Changes required 1 · Pending 4", "the header counts the decisions")

    # The work survives a reload (the browser's storage under the proof's identity).
    before = len(browser.events)
    browser.call("Page.reload")
    browser.wait_for("Page.loadEventFired", timeout=60, since=before)
    browser.evaluate("new Promise(r => setTimeout(r, 200))", awaited=True)
    check(browser.evaluate(thai + ".querySelectorAll('.marker').length") == 1, "the pin survives a reload")
    check(browser.evaluate("document.getElementById('reviewer').value") == "Dana Client", "the name survives")

    # The filter by decision leaves the two decided variants.
    browser.evaluate("(() => { const s = document.getElementById('filter-decision'); s.value = 'changes_required'; "
                     "s.dispatchEvent(new Event('change')); })()")
    check(browser.evaluate("document.querySelectorAll('article.variant:not([hidden])').length") == 1,
          "the decision filter shows one variant")
    browser.evaluate("(() => { const s = document.getElementById('filter-decision'); s.value = ''; "
                     "s.dispatchEvent(new Event('change')); window.scrollTo(0, 0); })()")

    if screenshot:
        browser.evaluate(arabic + ".scrollIntoView()")
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as file:
            file.write(base64.b64decode(shot["data"]))

    save = browser.evaluate("(() => { const r = document.getElementById('save'); r.scrollIntoView(); "
                            "const b = r.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()")
    browser.click(save[0], save[1])
    begun = browser.wait_for("Browser.downloadWillBegin", timeout=30)
    check(begun["suggestedFilename"] == run_name + "-decisions.json", "the download's name: " + begun["suggestedFilename"])
    browser.wait_for("Browser.downloadProgress", timeout=30, where=lambda p: p.get("state") == "completed")

    # Every request the page attempted on its own: its file, its images.
    attempted = [e["params"]["request"]["url"] for e in browser.events if e["method"] == "Network.requestWillBeSent"]
    strays = [u for u in attempted if u != page_url and not u.startswith(("data:image/jpeg;", "blob:"))]
    check(not strays, "the page requested nothing else: %r" % strays[:3])
    blocked = [e for e in browser.events if e["method"] == "Log.entryAdded" and
               e["params"]["entry"].get("source") == "security"]
    check(not blocked, "the page's own script and style pass its policy: %r" % blocked[:2])
    check(not any(e["method"] == "Page.javascriptDialogOpening" for e in browser.events), "no script of the copy ran")

    # And the policy forbids what a script might try.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.2)
    connections = []

    def accept():
        try:
            while True:
                connections.append(listener.accept()[0])
        except OSError:
            pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    target = "http://127.0.0.1:%d/" % listener.getsockname()[1]
    outcome = browser.evaluate("fetch(%s).then(() => 'fetched', () => 'refused')" % json.dumps(target + "fetch"),
                               awaited=True)
    browser.evaluate("new Promise(r => { const i = new Image(); i.onload = i.onerror = () => r(); i.src = %s; })"
                     % json.dumps(target + "image"), awaited=True)
    listener.close()
    thread.join(timeout=2)
    check(outcome == "refused" and not connections, "the policy forbids a request to %s" % target)

    with open(os.path.join(downloads, run_name + "-decisions.json"), encoding="utf-8") as file:
        return json.load(file)


if __name__ == "__main__":
    sys.exit(main())
