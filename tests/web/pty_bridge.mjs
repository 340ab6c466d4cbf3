// The Node side of the page's serial test double (serial_double.js): what the page writes goes
// to a pseudo-terminal, at the rate and in the line mode the page opened the port with, and what
// comes back from it goes to the page, as a USB serial adapter carries bytes between the
// browser and a board. It counts what crossed, for the tests' "nothing was sent".
import fs from "node:fs";
import tty from "node:tty";
import { spawnSync } from "node:child_process";

export class pty_bridge {
    constructor() {
        this.link = null;
        this.fd = null;
        this.stream = null;
        this.received = [];
        this.waiter = null;
        this.lost = false;
        this.busy = false;
        this.ports_requested = 0;
        this.opens = [];
        this.signals = [];
        this.opened = 0;
        this.closes = 0;
        this.bytes_written = 0;
        this.writes = 0;
        this.on_write = null;
        this.first_write_at = null;
        this.last_read_at = null;
    }

    // The pseudo-terminal the next open reaches.
    attach(link) {
        this.link = link;
    }

    async expose(page) {
        await page.exposeFunction("bridge_port_requested", () => {
            this.ports_requested += 1;
        });
        await page.exposeFunction("bridge_open", (baud, data_bits, stop_bits, parity, flow_control) =>
            this.open({ baud, data_bits, stop_bits, parity, flow_control }));
        await page.exposeFunction("bridge_read", () => this.read());
        await page.exposeFunction("bridge_write", (bytes) => this.write(bytes));
        await page.exposeFunction("bridge_signals", (signals) => {
            this.signals.push(signals);
        });
        await page.exposeFunction("bridge_close", () => this.close());
    }

    open(settings) {
        this.opens.push(settings);
        if (this.busy || this.fd !== null)
            return "busy";
        let fd;
        try {
            fd = fs.openSync(this.link, fs.constants.O_RDWR | fs.constants.O_NOCTTY);
        } catch (error) {
            return "failed";
        }
        // 8N1 without flow control is all the page may ask for; anything else is a fault here.
        if (settings.data_bits !== 8 || settings.stop_bits !== 1 || settings.parity !== "none" ||
            settings.flow_control !== "none") {
            fs.closeSync(fd);
            return "failed";
        }
        const stty = spawnSync("stty", ["-F", this.link, String(settings.baud), "raw", "-echo"]);
        if (stty.status !== 0) {
            fs.closeSync(fd);
            return "failed";
        }
        this.fd = fd;
        this.opened += 1;
        this.lost = false;
        this.received = [];
        this.stream = new tty.ReadStream(fd);
        this.stream.on("data", (chunk) => {
            this.last_read_at = process.hrtime.bigint();
            for (const byte of chunk)
                this.received.push(byte);
            this.wake();
        });
        const gone = () => {
            if (this.stream !== null)
                this.lost = true;
            this.wake();
        };
        this.stream.on("error", gone);
        this.stream.on("end", gone);
        return "ok";
    }

    wake() {
        if (this.waiter !== null) {
            const waiter = this.waiter;
            this.waiter = null;
            waiter();
        }
    }

    // Bytes as they came, null once the device is gone, [] once the page closed the port.
    read() {
        const now = () => {
            if (this.received.length > 0)
                return this.received.splice(0);
            if (this.lost)
                return null;
            if (this.stream === null)
                return [];
            return undefined;
        };
        const answer = now();
        if (answer !== undefined)
            return answer;
        return new Promise((resolve) => {
            const retry = () => {
                const later = now();
                if (later === undefined)
                    this.waiter = retry;
                else
                    resolve(later);
            };
            this.waiter = retry;
        });
    }

    async write(bytes) {
        if (this.lost || this.fd === null)
            return false;
        if (this.first_write_at === null)
            this.first_write_at = process.hrtime.bigint();
        const buffer = Buffer.from(bytes);
        let done = 0;
        while (done < buffer.length) {
            try {
                done += fs.writeSync(this.fd, buffer, done);
            } catch (error) {
                if (error.code !== "EAGAIN") {
                    this.lost = true;
                    this.wake();
                    return false;
                }
                await new Promise((resolve) => setTimeout(resolve, 1));
            }
        }
        this.bytes_written += buffer.length;
        this.writes += 1;
        if (this.on_write !== null)
            this.on_write(this.writes, buffer);
        return true;
    }

    close() {
        this.closes += 1;
        if (this.stream !== null) {
            const stream = this.stream;
            this.stream = null;
            this.fd = null;
            stream.destroy();
        }
        this.wake();
    }
}
