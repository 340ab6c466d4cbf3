// The same image from the web page and from tarlow into the same virtual board, paced (the part's
// time never runs ahead of real time), at 115200 and 1,000,000 Bd; the test double's own
// latency; and the page's download size, compressed. Run by bench/web_upload.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "..");
const web_tests = path.join(root, "tests", "web");
const { chromium } = await import(path.join(web_tests, "node_modules", "playwright-core", "index.mjs"));
const { pty_bridge } = await import(path.join(web_tests, "pty_bridge.mjs"));

const build = path.join(root, "build", "release");
const pic18sim = path.join(build, "source", "pic18sim", "pic18sim");
const brimmet = path.join(build, "source", "brimmet", "brimmet");
const tarlow = path.join(build, "source", "tarlow", "tarlow");
const page_dir = path.join(build, "web-page", "web");
const runs = Number(process.argv[2] || 3);
const work = fs.mkdtempSync(path.join(os.tmpdir(), "web-bench-"));

// 32 KiB of program from 0x200 (512 blocks): long enough that the start-up of either sender
// is a small part of the time. It starts with GOTO 0x200, so that the second the board lets it
// run after the upload it loops on the spot (the bytes after it are no code).
function hex_record(type, address, bytes) {
    const all = [bytes.length, (address >> 8) & 0xff, address & 0xff, type, ...bytes];
    const sum = (0x100 - (all.reduce((a, b) => a + b, 0) & 0xff)) & 0xff;
    return ":" + [...all, sum].map((b) => b.toString(16).toUpperCase().padStart(2, "0")).join("") + "\n";
}
let text = "";
for (let address = 0x200; address < 0x200 + 32768; address += 16) {
    const bytes = Array.from({ length: 16 }, (_, i) => (address + i * 7) & 0xff);
    if (address === 0x200)
        bytes.splice(0, 4, 0x00, 0xef, 0x01, 0xf0);
    text += hex_record(0, address, bytes);
}
text += ":00000001FF\n";
const hex = path.join(work, "bench.hex");
fs.writeFileSync(hex, text);
spawnSync(brimmet, ["18f", hex]);
const image = hex.replace(/\.hex$/, ".ldr");
const blocks = fs.statSync(image).size / 128;

function start_board(link, baud) {
    const board = spawn(pic18sim, ["--link", link, "--paced", "--baud", String(baud), "--expect", hex,
                                   "--idle-limit", "20"],
                        { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    board.stdout.on("data", (chunk) => { out += chunk; });
    const ready = new Promise((resolve) => board.stdout.once("data", resolve));
    const ended = new Promise((resolve) => board.on("exit", (code) => resolve({ code, out })));
    return { ready, ended };
}

async function time_tarlow(baud, n) {
    const link = path.join(work, `ttyT${n}`);
    const board = start_board(link, baud);
    await board.ready;
    const started = process.hrtime.bigint();
    const sent = spawnSync(tarlow, [image, link, String(baud)]);
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const { out } = await board.ended;
    if (sent.status !== 0 || !out.includes("Verdict: MATCH."))
        throw new Error(`tarlow's upload failed: ${String(sent.stdout).slice(-300)}${sent.stderr}${out}`);
    return seconds;
}

const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
});
const server = spawn("python3", [path.join(root, "source", "web", "pic18-web-flasher"), "--dir", page_dir, "--port", "0"],
                     { stdio: ["ignore", "pipe", "ignore"] });
const address = await new Promise((resolve) => server.stdout.once("data", (chunk) => resolve(String(chunk).trim())));

async function page_with_bridge() {
    const page = await (await browser.newContext()).newPage();
    const bridge = new pty_bridge();
    await bridge.expose(page);
    await page.exposeFunction("bridge_ping", () => 0);
    await page.addInitScript({ path: path.join(web_tests, "serial_double.js") });
    await page.goto(address);
    await page.waitForSelector("body[data-ready=yes]");
    await page.getByLabel("HEX file").setInputFiles(hex);
    await page.waitForFunction(() => document.body.dataset.conversions === "1");
    return { page, bridge };
}

async function time_page(baud, n) {
    const { page, bridge } = await page_with_bridge();
    const link = path.join(work, `ttyP${n}`);
    const board = start_board(link, baud);
    await board.ready;
    bridge.attach(link);
    await page.getByLabel("Line rate").fill(String(baud));
    const started = process.hrtime.bigint();
    await page.getByRole("button", { name: "Flash" }).click();
    await page.waitForFunction(() => document.body.dataset.uploadsEnded === "1", null, { timeout: 300000 });
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const log = await page.locator("#log").textContent();
    const { out } = await board.ended;
    await page.context().close();
    if (!log.endsWith("Upload was successful.") || !out.includes("Verdict: MATCH."))
        throw new Error(`the page's upload failed: ${log}\n${out}`);
    return seconds;
}

// One call from the page into Node and its answer back: what the double adds to each block
// (the block going out, the ACK coming back) beyond a real port's own path.
async function double_latency() {
    const { page } = await page_with_bridge();
    const per_call_ms = await page.evaluate(async () => {
        for (let i = 0; i < 50; ++i)
            await window.bridge_ping();
        const start = performance.now();
        const n = 1000;
        for (let i = 0; i < n; ++i)
            await window.bridge_ping();
        return (performance.now() - start) / n;
    });
    await page.context().close();
    return per_call_ms;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
    console.log(`${blocks} blocks (32 KiB of program), the PIC18F4620 paced, median of ${runs} runs each:`);
    const latency_ms = await double_latency();
    for (const baud of [115200, 1000000]) {
        const by_tarlow = [];
        const by_page = [];
        for (let n = 0; n < runs; ++n) {
            by_tarlow.push(await time_tarlow(baud, `${baud}-${n}`));
            by_page.push(await time_page(baud, `${baud}-${n}`));
        }
        const t = median(by_tarlow);
        const p = median(by_page);
        const double_share = (2 * latency_ms * blocks) / 1000;
        console.log(`  ${String(baud).padStart(7)} Bd: tarlow ${t.toFixed(2)} s, page ${p.toFixed(2)} s ` +
                    `(${(p / t).toFixed(3)} x); the double's round trips ~${double_share.toFixed(2)} s of it ` +
                    `(${blocks} blocks x 2 x ${latency_ms.toFixed(3)} ms)`);
    }
    console.log(`  the test double: ${latency_ms.toFixed(3)} ms a call from the page into Node and back`);
    let raw = 0;
    let gzipped = 0;
    let brotli = 0;
    for (const name of ["index.html", "style.css", "serial_session.js", "flasher.js", "finder.js", "page.js"]) {
        const bytes = fs.readFileSync(path.join(page_dir, name));
        raw += bytes.length;
        gzipped += zlib.gzipSync(bytes, { level: 9 }).length;
        brotli += zlib.brotliCompressSync(bytes).length;
    }
    console.log(`  the page's download: ${(raw / 1024).toFixed(0)} KiB, ${(gzipped / 1024).toFixed(0)} KiB gzip -9, ` +
                `${(brotli / 1024).toFixed(0)} KiB brotli (without the bootloader files the finder links to)`);
} finally {
    await browser.close();
    server.kill();
    fs.rmSync(work, { recursive: true, force: true });
}
