"use strict";

// The bootloader finder: flasher.js reads the ready-made set's INDEX.md and the table of parts
// served beside the page (firmware/); this offers the part, oscillator, clock and rate its
// files come in, and shows the file that fits with a link to download it.
const bootloader_finder = (() => {
    const $ = (id) => document.getElementById(id);
    let files = [];
    const levels = ["part", "oscillator", "clock", "rate"];

    // Each list offers what the files chosen so far above it come in, in the index's order.
    function refill(from) {
        let fitting = files;
        levels.forEach((level, depth) => {
            const select = $(`finder-${level}`);
            if (depth >= from) {
                const kept = select.value;
                const values = [...new Set(fitting.map((file) => file[level]))];
                select.replaceChildren(...values.map((value) => new Option(value, value)));
                if (values.includes(kept))
                    select.value = kept;
            }
            fitting = fitting.filter((file) => file[level] === select.value);
        });
        show(fitting);
    }

    function show(fitting) {
        const result = $("finder-result");
        result.replaceChildren();
        for (const file of fitting) {
            const block = document.createElement("div");
            block.className = "finder-file";
            const link = document.createElement("a");
            link.href = `firmware/${file.file}`;
            link.download = file.file;
            link.textContent = file.file;
            const details = document.createElement("p");
            const crystal = file.crystal === "-" ? "" : `, a ${file.crystal} crystal`;
            details.textContent = `${file.part}${crystal}, clock ${file.clock}: ${file.rate} (really ${file.actual_rate}, ` +
                                  `${file.rate_error}); serial pins ${file.pins}.`;
            const config = document.createElement("p");
            config.className = "config";
            config.textContent = `Configuration bits: ${file.config}`;
            block.append(link, details, config);
            result.append(block);
        }
    }

    async function start(flasher) {
        const [index, parts] = await Promise.all([fetch("firmware/INDEX.md"), fetch("firmware/parts.txt")]);
        if (!index.ok || !parts.ok) {
            $("finder-result").textContent = "The ready-made files are not served beside this page.";
            return;
        }
        const texts = [new Uint8Array(await index.arrayBuffer()), new Uint8Array(await parts.arrayBuffer())];
        const at = texts.map((bytes) => {
            const where = flasher._malloc(Math.max(bytes.length, 1));
            flasher.HEAPU8.set(bytes, where);
            return where;
        });
        flasher._read_bootloader_index(at[0], texts[0].length, at[1], texts[1].length);
        at.forEach((where) => flasher._free(where));
    }

    for (const [depth, level] of levels.entries())
        $(`finder-${level}`).addEventListener("change", () => refill(depth + 1));

    return {
        start,
        // What flasher.js read (Module.page.bootloaders).
        offer(list) {
            files = list;
            refill(0);
            document.body.dataset.finderReady = "yes";
        },
    };
})();
