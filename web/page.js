"use strict";

// The page's controls and what it draws. The converter and the uploader are the C++ in
// flasher.js; this script hands them the file's bytes and the user's choices, and shows what
// they report.
(function () {
    const $ = (id) => document.getElementById(id);
    const has_web_serial = "serial" in navigator;
    const session = new serial_session();
    let flasher = null;
    let image_ready = false;
    let busy = false;
    let upload_started = 0;

    function show_log(text) {
        const log = $("log");
        log.textContent += (log.textContent === "" ? "" : "\n") + text;
        log.scrollTop = log.scrollHeight;
    }

    // What has ended, counted where whoever watches the page (its tests) can wait for it.
    function count_on_body(name) {
        document.body.dataset[name] = String(Number(document.body.dataset[name] || 0) + 1);
    }

    function update_controls() {
        $("flash").disabled = busy || !image_ready || !has_web_serial || flasher === null;
        $("cancel").disabled = !busy;
        $("hex-file").disabled = busy;
        $("line-rate").disabled = busy;
        $("pulse-dtr").disabled = busy;
    }

    // What the C++ reports (Module.page in flasher.cpp).
    const page = {
        converted(summary) {
            image_ready = true;
            $("hex-error").hidden = true;
            $("records").textContent = summary.records;
            $("program-rows").textContent = summary.program_rows;
            $("eeprom-bytes").textContent = summary.eeprom_bytes;
            $("program-map").textContent = summary.program_map.join("\n");
            $("eeprom-map").textContent = summary.eeprom_map.join("\n");
            $("hex-summary").hidden = false;
        },
        refused(message) {
            image_ready = false;
            $("hex-summary").hidden = true;
            $("hex-error").textContent = message;
            $("hex-error").hidden = false;
        },
        message(text) {
            show_log(text);
        },
        progress(percent, blocks, total_blocks) {
            if (upload_started === 0)
                upload_started = performance.now();
            const seconds = (performance.now() - upload_started) / 1000;
            $("progress").value = percent;
            $("progress-text").textContent =
                `Uploading: ${percent}%, block ${blocks} of ${total_blocks}, ${seconds.toFixed(1)} s`;
        },
        failed(message) {
            show_log(message);
        },
        bootloaders(files) {
            bootloader_finder.offer(files);
        },
    };

    async function convert_file(file) {
        if (flasher === null || busy)
            return;
        $("file-name").textContent = file.name;
        if (flasher._check_hex_file_size(file.size) !== 0) {
            update_controls();
            count_on_body("conversions");
            return;
        }
        const bytes = new Uint8Array(await file.arrayBuffer());
        const at = flasher._malloc(Math.max(bytes.length, 1));
        flasher.HEAPU8.set(bytes, at);
        flasher._convert_hex(at, bytes.length);
        flasher._free(at);
        update_controls();
        count_on_body("conversions");
    }

    function describe(port) {
        const info = port.getInfo ? port.getInfo() : {};
        if (info.usbVendorId === undefined)
            return "the chosen serial port";
        const hex = (n) => n.toString(16).padStart(4, "0");
        return `USB ${hex(info.usbVendorId)}:${hex(info.usbProductId || 0)}`;
    }

    async function flash_clicked() {
        let port;
        try {
            port = await navigator.serial.requestPort();
        } catch (error) {
            show_log("No serial port was chosen.");
            return;
        }
        session.choose(port);
        busy = true;
        upload_started = 0;
        $("log").textContent = "";
        $("progress").value = 0;
        $("progress-text").textContent = "";
        update_controls();
        const rate = $("line-rate").value.trim();
        const device = describe(port);
        const pulse = $("pulse-dtr").checked ? 1 : 0;
        try {
            await flasher.ccall("flash", "number", ["string", "string", "number"], [device, rate, pulse],
                                { async: true });
        } finally {
            await session.closing;
            busy = false;
            update_controls();
            count_on_body("uploadsEnded");
        }
    }

    $("hex-file").addEventListener("change", (event) => {
        if (event.target.files.length === 0)
            return;
        convert_file(event.target.files[0]);
        // So that choosing the same file again, rebuilt, converts it again; its name stays
        // shown beside what it holds.
        event.target.value = "";
    });
    const zone = $("drop-zone");
    zone.addEventListener("dragover", (event) => {
        event.preventDefault();
        zone.classList.add("over");
    });
    zone.addEventListener("dragleave", () => zone.classList.remove("over"));
    zone.addEventListener("drop", (event) => {
        event.preventDefault();
        zone.classList.remove("over");
        if (event.dataTransfer.files.length > 0)
            convert_file(event.dataTransfer.files[0]);
    });
    $("flash").addEventListener("click", flash_clicked);
    $("cancel").addEventListener("click", () => session.cancel());

    if (!has_web_serial)
        $("no-serial").hidden = false;

    create_flasher({ page: page, serial: session }).then((module) => {
        flasher = module;
        document.body.dataset.ready = "yes";
        update_controls();
        bootloader_finder.start(flasher);
    });
})();
