// The web page in Debian's chromium, headless, driven by playwright-core: each case loads the
// page from pic18-web-flasher, gives it a HEX file as a user does, and flashes it into the virtual
// board (pic18sim) through the serial test double, whose bytes cross a real pseudo-terminal.
//   node browser_tests.mjs --case NAME --page-dir DIR --pic18sim PATH --brimmet PATH
//        --server PATH --source-dir DIR [--chromium PATH] [--screenshot FILE]
// Prints what it checked and ends with "1 passed, 0 failed" or "0 passed, 1 failed".
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { parseArgs } from "node:util";
import { chromium } from "playwright-core";

import { pty_bridge } from "./pty_bridge.mjs";

const { values: options } = parseArgs({
    options: {
        case: { type: "string" },
        "page-dir": { type: "string" },
        pic18sim: { type: "string" },
        brimmet: { type: "string" },
        server: { type: "string" },
        "source-dir": { type: "string" },
        chromium: { type: "string", default: "/usr/bin/chromium" },
        screenshot: { type: "string" },
    },
});
const source_dir = options["source-dir"];
const greeting_hex = path.join(source_dir, "examples", "greeting.hex");
const here = path.dirname(new URL(import.meta.url).pathname);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "web-test-"));
const cleanups = [];

// ---- the peers: the page's server, the virtual board, brimmet ----

// A child's standard output, and its first line as soon as it comes.
function start(program, args) {
    const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
    const run = { child, out: "", err: "", exit: null };
    run.first_line = new Promise((resolve, reject) => {
        child.stdout.on("data", (chunk) => {
            run.out += chunk;
            const end = run.out.indexOf("\n");
            if (end >= 0)
                resolve(run.out.slice(0, end));
        });
        child.on("exit", () => reject(new Error(`${program} ended before its first line: ${run.err}`)));
    });
    run.first_line.catch(() => {});
    child.stderr.on("data", (chunk) => {
        run.err += chunk;
    });
    run.ended = new Promise((resolve) => child.on("exit", (code) => {
        run.exit = code;
        resolve(code);
    }));
    cleanups.push(() => {
        if (run.exit === null)
            child.kill("SIGTERM");
    });
    return run;
}

let board_count = 0;
// pic18sim with its line at a link in the work folder; resolves once the line is there.
async function start_board(extra) {
    board_count += 1;
    const link = path.join(work, `ttyPIC${board_count}`);
    const board = start(options.pic18sim, ["--link", link, ...extra]);
    await board.first_line;
    board.link = link;
    return board;
}

// Two pseudo-terminals joined by socat: a line whose far end nothing answers, as an adapter on
// a board that is switched off.
async function start_silent_line() {
    const near = path.join(work, "ttySilent");
    const far = path.join(work, "ttyFar");
    const line = start("socat", [`pty,raw,echo=0,link=${near}`, `pty,raw,echo=0,link=${far}`]);
    for (let i = 0; i < 200 && !fs.existsSync(near); ++i)
        await new Promise((resolve) => setTimeout(resolve, 10));
    assert.ok(fs.existsSync(near), "socat made no pseudo-terminal");
    return near;
}

function brimmet_says(hex_path) {
    const result = spawnSync(options.brimmet, ["18f", hex_path], { encoding: "utf8" });
    return { exit: result.status, out: result.stdout, err: result.stderr };
}

// brimmet's message on standard error: a line end, the message, two line ends.
function brimmet_message(hex_path) {
    const said = brimmet_says(hex_path);
    assert.equal(said.exit, 1, `brimmet accepted ${hex_path}`);
    return said.err.replace(/^\n/, "").replace(/\n\n$/, "");
}

function write_file(name, text) {
    const file = path.join(work, name);
    fs.writeFileSync(file, text);
    return file;
}

// ---- Intel HEX made here, its checksums computed, to make each bad input exactly ----

function hex_record(type, address, bytes) {
    const all = [bytes.length, (address >> 8) & 0xff, address & 0xff, type, ...bytes];
    const sum = (0x100 - (all.reduce((a, b) => a + b, 0) & 0xff)) & 0xff;
    return ":" + [...all, sum].map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join("") + "\n";
}
const end_record = ":00000001FF\n";

// ---- the browser ----

let browser = null;
async function open_page({ web_serial = true } = {}) {
    if (browser === null) {
        browser = await chromium.launch({
            executablePath: options.chromium,
            headless: true,
            args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                   "--disable-component-update", "--disable-sync"],
        });
        cleanups.push(() => browser.close());
    }
    const context = await browser.newContext({ viewport: { width: 1000, height: 1200 } });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    const bridge = new pty_bridge();
    await bridge.expose(page);
    if (web_serial)
        await page.addInitScript({ path: path.join(here, "serial_double.js") });
    else
        await page.addInitScript(() => {
            delete Navigator.prototype.serial;
        });
    await page.goto(server_address);
    await page.waitForSelector("body[data-ready=yes]");
    return { page, bridge, errors };
}

let server_address = null;
async function start_server() {
    const server = start("python3", [options.server, "--dir", options["page-dir"], "--port", "0"]);
    server_address = await server.first_line;
}

// ---- what the page shows ----

const log_of = (page) => page.locator("#log").textContent();

// Gives the page the file and waits until it has converted (or refused) it.
async function choose_file(page, file) {
    const before = Number(await page.evaluate(() => document.body.dataset.conversions || 0));
    await page.getByLabel("HEX file").setInputFiles(file);
    await page.waitForFunction((count) => Number(document.body.dataset.conversions || 0) > count, before);
}

// Flash with the rate, and wait until the page is ready again; returns the log's lines.
async function flash(page, rate, { pulse_dtr = false, while_running = null } = {}) {
    await page.getByLabel("Line rate").fill(String(rate));
    await page.getByLabel(/Pulse DTR/).setChecked(pulse_dtr);
    const flash_button = page.getByRole("button", { name: "Flash" });
    assert.ok(await flash_button.isEnabled(), "Flash is not offered");
    const ended = Number(await page.evaluate(() => document.body.dataset.uploadsEnded || 0));
    await flash_button.click();
    if (while_running !== null)
        await while_running();
    await page.waitForFunction((before) => Number(document.body.dataset.uploadsEnded || 0) > before, ended,
                               { timeout: 90000 });
    assert.ok(await page.getByRole("button", { name: "Cancel" }).isDisabled());
    assert.ok(await page.getByLabel("HEX file").isEnabled());
    return (await log_of(page)).split("\n");
}

async function progress_value(page) {
    return Number(await page.getByRole("progressbar").getAttribute("value"));
}

const waiting = "Waiting for handshake (C) from receiver...";
const eot = "Sending end of transmission character (EOT) to receiver.";
const success = "Upload was successful.";
const nak_warning = "Warning: Negative reply (NAK) from receiver.";

function image_records(hex_file) {
    const copy = path.join(work, "copy-" + path.basename(hex_file));
    fs.copyFileSync(hex_file, copy);
    assert.equal(brimmet_says(copy).exit, 0);
    const image = fs.readFileSync(copy.replace(/\.hex$/, ".ldr"));
    const records = image.length / 128;
    let program = 0;
    for (let at = 0; at < image.length; at += 128)
        program += image[at] === 1 ? 1 : 0;
    return { records, program, eeprom: records - program };
}

// pic18sim's map of program memory, its lines without their indent.
function board_program_map(board_out) {
    const lines = board_out.split("\n");
    const first = lines.findIndex((line) => line.startsWith("Program memory, one mark per 64-byte row"));
    assert.ok(first >= 0, board_out);
    const map = [];
    for (let i = first + 1; i < lines.length && /^ {2}[0-9A-F]{4} {2}/.test(lines[i]); ++i)
        map.push(lines[i].trim());
    return map;
}

// The greeting into the board; the checks every successful upload shares.
async function greeting_into(page, bridge, board, rate, flash_options = {}) {
    bridge.attach(board.link);
    await choose_file(page, greeting_hex);
    const lines = await flash(page, rate, flash_options);
    const code = await board.ended;
    assert.equal(lines[0], waiting, lines.join("\n"));
    assert.deepEqual(lines.slice(-2), [eot, success], lines.join("\n"));
    assert.equal(await progress_value(page), 100);
    assert.equal(code, 0, board.out + board.err);
    assert.match(board.out, /Verdict: MATCH\./);
    // The greeting speaks at 115200 Bd, which a line at another rate garbles.
    if (rate === 115200)
        assert.match(board.out, /Hello from the PIC18F4620: the upload worked\./);
    assert.deepEqual(bridge.opens.at(-1),
                     { baud: rate, data_bits: 8, stop_bits: 1, parity: "none", flow_control: "none" });
    assert.equal(bridge.closes, bridge.opened, "the port was left open");
    return lines;
}

// ---- the cases ----

const cases = {
    // The greeting into the default board, as a user flashes it; the page's picture of the file
    // is the board's own map of what it holds afterwards.
    async greeting() {
        const { page, bridge, errors } = await open_page();
        const board = await start_board(["--expect", greeting_hex, "--idle-limit", "30"]);
        await choose_file(page, greeting_hex);
        const expected = image_records(greeting_hex);
        assert.equal(await page.locator("#records").textContent(), String(expected.records));
        assert.equal(await page.locator("#program-rows").textContent(), String(expected.program));
        assert.equal(await page.locator("#eeprom-bytes").textContent(), String(expected.eeprom));
        const lines = await greeting_into(page, bridge, board, 115200);
        assert.deepEqual(lines.filter((line) => line.startsWith("Warning")), []);
        assert.match(await page.locator("#progress-text").textContent(),
                     new RegExp(`block ${expected.records} of ${expected.records}, [0-9.]+ s`));
        const page_map = (await page.locator("#program-map").textContent()).split("\n");
        assert.deepEqual(page_map, board_program_map(board.out));
        // DTR and RTS off as the line opens, as tarlow leaves them; no pulse unless asked.
        assert.deepEqual(bridge.signals, [{ dataTerminalReady: false, requestToSend: false }]);
        assert.deepEqual(errors, []);
        if (options.screenshot)
            await page.screenshot({ path: options.screenshot, fullPage: true });
    },

    // A 1 MBd board: the image's EEPROM bytes land too; the DTR pulse is asked for.
    async eeprom_at_1mbd() {
        const { page, bridge } = await open_page();
        // The board reads a host at another rate than its bootloader's as garbage, as a part does.
        const board = await start_board(["-v", "--baud", "1000000", "--expect", greeting_hex, "--idle-limit", "30"]);
        await choose_file(page, greeting_hex);
        assert.ok(Number(await page.locator("#eeprom-bytes").textContent()) > 0, "the image has no EEPROM bytes");
        await greeting_into(page, bridge, board, 1000000, { pulse_dtr: true });
        assert.match(board.err, /runs bootloader-18f4620-xtal10-pll-40mhz-1000000\.hex, its line at 1000000 Bd/);
        assert.deepEqual(bridge.signals, [{ dataTerminalReady: false, requestToSend: false },
                                          { dataTerminalReady: true }, { dataTerminalReady: false }]);
    },

    // Each file brimmet refuses: its message, word for word, and nothing sent (no port asked for).
    async bad_inputs() {
        const { page, bridge } = await open_page();
        const good = fs.readFileSync(greeting_hex, "utf8");
        const first_data = good.split("\n").findIndex((line) => line.startsWith(":") && line.slice(7, 9) === "00");
        const bad_sum = good.split("\n");
        const last_two = bad_sum[first_data].length - 2;
        const old_sum = parseInt(bad_sum[first_data].slice(last_two), 16);
        bad_sum[first_data] = bad_sum[first_data].slice(0, last_two) +
                              ((old_sum + 1) & 0xff).toString(16).toUpperCase().padStart(2, "0");
        const files = {
            "not-hex.hex": "This is a letter, not a program.\n",
            "bad-checksum.hex": bad_sum.join("\n"),
            "below-0x200.hex": hex_record(0, 0x0100, [0x12, 0x34]) + end_record,
            "config-bytes.hex": hex_record(0, 0x0200, [0xaa]) + hex_record(4, 0, [0x00, 0x30]) +
                                hex_record(0, 0x0000, [0x00, 0x22]) + end_record,
            "beyond-64k.hex": hex_record(0, 0x0200, [0xaa]) + hex_record(4, 0, [0x00, 0x01]) +
                              hex_record(0, 0x0000, [0x55]) + end_record,
        };
        for (const [name, text] of Object.entries(files)) {
            const file = write_file(name, text);
            const expected = brimmet_message(file);
            // Between two bad files a good one: each refusal must take the good image away.
            await choose_file(page, greeting_hex);
            assert.ok(await page.getByRole("button", { name: "Flash" }).isEnabled());
            await choose_file(page, file);
            const shown = page.getByRole("alert").filter({ hasText: /./ });
            assert.equal(await page.locator("#hex-error").textContent(), expected, name);
            assert.ok(await shown.first().isVisible(), name);
            assert.ok(await page.locator("#hex-summary").isHidden(), name);
            assert.ok(await page.getByRole("button", { name: "Flash" }).isDisabled(), name);
            console.log(`${name}: ${expected.replace("\n", " | ")}`);
        }
        // Far larger than any HEX file for the part: refused before it is read.
        const huge = path.join(work, "huge.hex");
        fs.writeFileSync(huge, Buffer.alloc(5 * 1024 * 1024, 0x3a));
        await choose_file(page, huge);
        assert.equal(await page.locator("#hex-error").textContent(), "Error: Input file is too large.");
        assert.ok(await page.getByRole("button", { name: "Flash" }).isDisabled());
        assert.equal(bridge.ports_requested, 0);
        assert.equal(bridge.bytes_written, 0);
    },

    // The receiver NAKs twice: tarlow's warnings, and the upload goes through.
    async nak() {
        const { page, bridge } = await open_page();
        const board = await start_board(["--nak", "2", "--nak", "2", "--expect", greeting_hex, "--idle-limit", "30"]);
        const lines = await greeting_into(page, bridge, board, 115200);
        assert.deepEqual(lines.filter((line) => line.startsWith("Warning")), [nak_warning, nak_warning]);
    },

    // Ten errors in all end the upload, as in tarlow; the page is ready for the next try.
    async ten_errors() {
        const { page, bridge } = await open_page();
        const naks = [];
        for (let i = 0; i < 10; ++i)
            naks.push("--nak", "1");
        const board = await start_board([...naks, "--idle-limit", "3"]);
        bridge.attach(board.link);
        await choose_file(page, greeting_hex);
        const lines = await flash(page, 115200);
        assert.deepEqual(lines.filter((line) => line.startsWith("Warning")), Array(10).fill(nak_warning));
        assert.equal(lines.at(-1), "Error: Too many errors aborting.");
        assert.ok(await page.getByRole("button", { name: "Flash" }).isEnabled());
        await board.ended;
        assert.doesNotMatch(board.out, /Transfer complete/);
    },

    // The line hung up after three blocks, as an adapter pulled out: tarlow's warning, then its
    // purge fails; the page is ready again.
    async port_closed_mid_upload() {
        const { page, bridge } = await open_page();
        const board = await start_board(["--hang-up-after", "3", "--idle-limit", "10"]);
        bridge.attach(board.link);
        await choose_file(page, greeting_hex);
        const lines = await flash(page, 115200);
        assert.deepEqual(lines.filter((line) => line.startsWith("Warning")),
                         ["Warning: Comm error while waiting for response from receiver."], lines.join("\n"));
        assert.match(lines.at(-1), /^Error while purging comm port receive buffer\. Error number: \d+$/);
        assert.ok(await progress_value(page) < 100);
        assert.ok(await page.getByRole("button", { name: "Flash" }).isEnabled());
        assert.equal(bridge.closes, 1);
        await board.ended;
        assert.match(board.out, /the line was hung up/);
    },

    // Cancel while the page waits for the bootloader on a silent line; then a port that is busy;
    // then, without a reload, an upload that works.
    async cancel_and_retry() {
        const { page, bridge } = await open_page();
        bridge.attach(await start_silent_line());
        await choose_file(page, greeting_hex);
        const lines = await flash(page, 115200, {
            while_running: async () => {
                await page.locator("#log").filter({ hasText: waiting }).waitFor();
                await page.getByRole("button", { name: "Cancel" }).click();
            },
        });
        assert.equal(lines.at(-1), "Error: The upload was cancelled.");
        assert.ok(lines.every((line) => line === waiting || line === "Error: The upload was cancelled."), lines.join("\n"));
        assert.equal(bridge.bytes_written, 0);
        assert.equal(bridge.closes, 1);

        bridge.busy = true;
        const busy_lines = await flash(page, 115200);
        assert.deepEqual(busy_lines, ["Error: Cannot open com port: USB 0403:6001"]);
        bridge.busy = false;

        const board = await start_board(["--expect", greeting_hex, "--idle-limit", "30"]);
        await greeting_into(page, bridge, board, 115200);
    },

    // Cancel while blocks are going out: the page stops sending at once and is ready again.
    async cancel_mid_upload() {
        const { page, bridge } = await open_page();
        const board = await start_board(["--paced", "--idle-limit", "2"]);
        bridge.attach(board.link);
        let writes_at_cancel = null;
        bridge.on_write = (count) => {
            if (count === 5 && writes_at_cancel === null) {
                writes_at_cancel = count;
                page.getByRole("button", { name: "Cancel" }).click();
            }
        };
        await choose_file(page, greeting_hex);
        const lines = await flash(page, 115200);
        assert.equal(lines.at(-1), "Error: The upload was cancelled.", lines.join("\n"));
        assert.ok(await progress_value(page) < 100);
        assert.ok(bridge.writes < 18, `${bridge.writes} blocks went out after the cancel`);
        assert.equal(bridge.closes, 1);
        assert.ok(await page.getByRole("button", { name: "Flash" }).isEnabled());
        await board.ended;
        assert.doesNotMatch(board.out, /Transfer complete/);
    },

    // The finder names, for a few boards, the files INDEX.md lists for them, and serves them.
    async finder() {
        const { page } = await open_page();
        await page.waitForSelector("body[data-finder-ready=yes]");
        const index = fs.readFileSync(path.join(source_dir, "firmware", "ready-made", "INDEX.md"), "utf8");
        const rows = index.split("\n").filter((line) => line.startsWith("| bootloader-"))
            .map((line) => line.split("|").slice(1, -1).map((cell) => cell.trim()));
        const boards = [
            ["PIC18F4620", "crystal with the PLL", "40 MHz", "115,200 Bd"],
            ["PIC18F4550", "crystal with the PLL", "48 MHz", "1,000,000 Bd"],
            ["PIC18F1220", "internal oscillator", "8 MHz", "57,600 Bd"],
            ["PIC18F26K22", "crystal (HS)", "20 MHz", "1,000,000 Bd"],
            ["PIC18LF14K22", "internal oscillator with the PLL", "32 MHz", "115,200 Bd"],
        ];
        for (const board of boards) {
            const [part, oscillator, clock, rate] = board;
            await page.getByLabel("Part").selectOption(part);
            await page.getByLabel("Oscillator").selectOption(oscillator);
            await page.getByLabel("Clock").selectOption(clock);
            await page.getByLabel("Rate", { exact: true }).selectOption(rate);
            const listed = rows.filter((row) => row[1] === part && row[2] === oscillator && row[4] === clock &&
                                                row[5] === rate).map((row) => row[0]);
            assert.ok(listed.length > 0, `INDEX.md has no file for ${board}`);
            const links = page.locator("#finder-result a");
            assert.deepEqual(await links.allTextContents(), listed, board.join(", "));
            for (const name of listed) {
                const link = links.filter({ hasText: name });
                const served = await page.request.get(new URL(await link.getAttribute("href"), server_address).href);
                assert.ok(served.ok(), name);
                assert.ok((await served.body()).equals(fs.readFileSync(path.join(source_dir, "firmware", "ready-made", name))),
                          `${name} is served other than committed`);
            }
            console.log(`${board.join(", ")}: ${listed.join(" ")}`);
        }
        // The bits INDEX.md gives the 18F4620, BORV=1 above 25 MHz, BORV=2 at 20 MHz.
        await page.getByLabel("Part").selectOption("PIC18F4620");
        await page.getByLabel("Oscillator").selectOption("crystal with the PLL");
        await page.getByLabel("Clock").selectOption("40 MHz");
        const bits = "WDT=OFF, MCLRE=ON, BOREN=SBORDIS, PWRT=ON, STVREN=ON, LVP=OFF, XINST=OFF, DEBUG=OFF, FCMEN=OFF, " +
                     "IESO=OFF, PBADEN=OFF, CCP2MX=PORTC, LPT1OSC=OFF";
        assert.equal(await page.locator("#finder-result .config").first().textContent(),
                     `Configuration bits: ${bits}, BORV=1`);
        await page.getByLabel("Oscillator").selectOption("crystal (HS)");
        assert.equal(await page.locator("#finder-result .config").first().textContent(),
                     `Configuration bits: ${bits}, BORV=2`);
        assert.match(await page.locator("#finder-result").textContent(), /serial pins TX RC6, RX RC7/);
    },

    // Without Web Serial the page says where to go, and still converts.
    async no_web_serial() {
        const { page } = await open_page({ web_serial: false });
        assert.ok(await page.locator("#no-serial").isVisible());
        assert.match(await page.locator("#no-serial").textContent(), /Chrome, Edge and Opera/);
        await choose_file(page, greeting_hex);
        assert.ok(await page.locator("#hex-summary").isVisible());
        assert.ok(await page.getByRole("button", { name: "Flash" }).isDisabled());
    },
};

// ---- run one ----

let failed = false;
try {
    const run = cases[options.case];
    if (run === undefined)
        throw new Error(`no case ${options.case}; the cases: ${Object.keys(cases).join(" ")}`);
    await start_server();
    await run();
    console.log(`\n${options.case}: passed`);
} catch (error) {
    failed = true;
    console.log(`${options.case}: FAILED\n${error.stack || error}`);
} finally {
    for (const cleanup of cleanups.reverse()) {
        try {
            await cleanup();
        } catch (error) {
            // already gone
        }
    }
    fs.rmSync(work, { recursive: true, force: true });
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
