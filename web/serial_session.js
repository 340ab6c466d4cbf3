"use strict";

// The serial port the user chose, for the uploader's comm_port (source/tarlow/comm_port_web.cpp):
// it opens the port, moves bytes and keeps those received until they are asked for. What a
// reply means, how long to wait and when to give up is the C++'s to decide.
//
// Outcomes the C++ knows: a byte (0..255) or 0 for success, and these.
const session_timeout = -1;
const session_error = -2;
const session_cancelled = -3;
const open_failed = 0;
const open_refused_settings = -2;
// DOMException's legacy code for a NetworkError, the browser's word for a device gone.
const network_error_number = 19;
// How long DTR is held: any edge resets the part through the auto-reset circuit's capacitor.
const dtr_pulse_ms = 10;

class serial_session {
    constructor() {
        this.port = null;
        this.number = 0;
        this.open_now = false;
        this.cancelled = false;
        this.closing = Promise.resolve();
        this.reset_received();
    }

    reset_received() {
        this.chunks = [];
        this.offset = 0;
        this.lost = false;
        this.read_failed = false;
        this.waiter = null;
    }

    // The port navigator.serial.requestPort gave, for the next upload.
    choose(port) {
        this.port = port;
        this.cancelled = false;
    }

    // The user's Cancel: whatever waits gives up now, the next call too.
    cancel() {
        this.cancelled = true;
        this.wake();
    }

    async open(baud) {
        await this.closing;
        if (this.cancelled)
            return session_cancelled;
        try {
            await this.port.open({ baudRate: baud, dataBits: 8, stopBits: 1, parity: "none", flowControl: "none" });
        } catch (error) {
            // A rate the browser cannot take is a TypeError; a busy or vanished port is not.
            return error instanceof TypeError ? open_refused_settings : open_failed;
        }
        this.reset_received();
        this.number += 1;
        this.open_now = true;
        this.reader = null;
        this.writer = this.port.writable.getWriter();
        this.pump(this.number);
        try {
            await this.port.setSignals({ dataTerminalReady: false, requestToSend: false });
        } catch (error) {
            this.close(this.number);
            return open_refused_settings;
        }
        if (this.cancelled) {
            this.close(this.number);
            return session_cancelled;
        }
        return this.number;
    }

    // Reads for as long as the session is open; a framing or overrun error ends one reader,
    // and the port then offers another: one read fails, as a driver's would.
    async pump(number) {
        while (this.open_now && this.number === number && this.port.readable) {
            this.reader = this.port.readable.getReader();
            try {
                for (;;) {
                    const { value, done } = await this.reader.read();
                    if (done)
                        break;
                    if (value.length > 0) {
                        this.chunks.push(value);
                        this.wake();
                    }
                }
            } catch (error) {
                this.read_failed = true;
            } finally {
                this.reader.releaseLock();
                this.reader = null;
            }
            this.wake();
        }
        if (this.number === number) {
            this.lost = this.open_now;
            this.wake();
        }
    }

    wake() {
        if (this.waiter !== null)
            this.waiter();
    }

    take() {
        while (this.chunks.length > 0) {
            const chunk = this.chunks[0];
            if (this.offset < chunk.length)
                return chunk[this.offset++];
            this.chunks.shift();
            this.offset = 0;
        }
        return null;
    }

    outcome() {
        if (this.cancelled)
            return session_cancelled;
        const byte = this.take();
        if (byte !== null)
            return byte;
        if (this.read_failed) {
            this.read_failed = false;
            return session_error;
        }
        return this.lost ? session_error : null;
    }

    read(number, time_out_ms) {
        const now = this.outcome();
        if (now !== null)
            return now;
        return new Promise((resolve) => {
            const timer = setTimeout(() => {
                this.waiter = null;
                resolve(session_timeout);
            }, time_out_ms);
            this.waiter = () => {
                const then = this.outcome();
                if (then === null)
                    return;
                clearTimeout(timer);
                this.waiter = null;
                resolve(then);
            };
        });
    }

    async write(number, bytes) {
        if (this.cancelled)
            return session_cancelled;
        try {
            await this.writer.write(bytes);
        } catch (error) {
            return error.code || network_error_number;
        }
        return this.cancelled ? session_cancelled : 0;
    }

    purge_input(number) {
        if (this.cancelled)
            return session_cancelled;
        if (this.lost)
            return network_error_number;
        this.chunks = [];
        this.offset = 0;
        return 0;
    }

    async pulse_dtr(number) {
        try {
            await this.port.setSignals({ dataTerminalReady: true });
            await new Promise((resolve) => setTimeout(resolve, dtr_pulse_ms));
            await this.port.setSignals({ dataTerminalReady: false });
        } catch (error) {
            return session_error;
        }
        return this.cancelled ? session_cancelled : 0;
    }

    // Returns at once, as comm_port::close must; the next open waits for the port to be free.
    close(number) {
        if (!this.open_now || number !== this.number)
            return;
        this.open_now = false;
        const reader = this.reader;
        const writer = this.writer;
        const port = this.port;
        this.closing = (async () => {
            try {
                if (reader !== null) {
                    await reader.cancel();
                    reader.releaseLock();
                }
            } catch (error) {
                // a port already gone has nothing left to cancel
            }
            try {
                writer.releaseLock();
            } catch (error) {
                // released already
            }
            try {
                await port.close();
            } catch (error) {
                // a port already gone closes by itself
            }
        })();
    }
}
