// Put in the page before its scripts run, in place of the browser's navigator.serial: one
// port whose bytes the test's bridge (pty_bridge.mjs) carries to and from the virtual board's
// pseudo-terminal, through the functions the test exposes (window.bridge_*). It behaves as
// Chrome's SerialPort does where the page can tell: open takes the options and refuses a busy
// port with a NetworkError, readable and writable are byte streams, a lost device errors the
// readable stream (after which readable is null) and fails every write.
(() => {
    const lost = () => new DOMException("The device has been lost.", "NetworkError");

    class double_port {
        constructor() {
            this.readable = null;
            this.writable = null;
        }

        getInfo() {
            return { usbVendorId: 0x0403, usbProductId: 0x6001 };
        }

        async open(options) {
            if (!Number.isInteger(options.baudRate) || options.baudRate <= 0)
                throw new TypeError("Failed to execute 'open' on 'SerialPort': Invalid baud rate.");
            if (this.readable !== null || this.writable !== null)
                throw new DOMException("The port is already open.", "InvalidStateError");
            const answer = await window.bridge_open(options.baudRate, options.dataBits, options.stopBits,
                                                    options.parity, options.flowControl);
            if (answer !== "ok")
                throw new DOMException("Failed to open serial port.", "NetworkError");
            this.readable = new ReadableStream({
                pull: async (controller) => {
                    const bytes = await window.bridge_read();
                    if (bytes === null) {
                        this.readable = null;
                        controller.error(lost());
                    } else if (bytes.length === 0) {
                        controller.close();
                    } else {
                        controller.enqueue(new Uint8Array(bytes));
                    }
                },
                cancel: () => {},
            });
            this.writable = new WritableStream({
                write: async (chunk) => {
                    if (!(await window.bridge_write(Array.from(chunk))))
                        throw lost();
                },
            });
        }

        async setSignals(signals) {
            if (this.writable === null)
                throw new DOMException("The port is closed.", "InvalidStateError");
            await window.bridge_signals(signals);
        }

        async close() {
            if (this.readable !== null && this.readable.locked)
                throw new TypeError("Cannot close a readable stream that is locked.");
            if (this.writable !== null && this.writable.locked)
                throw new TypeError("Cannot close a writable stream that is locked.");
            this.readable = null;
            this.writable = null;
            await window.bridge_close();
        }
    }

    const port = new double_port();
    Object.defineProperty(navigator, "serial", {
        value: {
            requestPort: async () => {
                await window.bridge_port_requested();
                return port;
            },
            getPorts: async () => [port],
        },
    });
})();
