"""The steps of reference_payloads and inline_references done by Pillow.

usage: image_transport_pillow.py payloads|inline IMAGE...
Prints "<seconds> <bytes out> <width>x<height>" like image_transport_bench;
the time covers the step alone, not the start of Python or the reads that
precede the inline step.
"""

import io
import sys
import time

from PIL import Image, ImageCms, ImageOps

BUDGET = 10_000_000
EDGE = 4096
SMALLEST_SIDE = 128


def reference_payloads(paths):
    payloads = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        image = Image.open(io.BytesIO(data))
        image.load()  # decoded completely, as the step requires
        if image.format in ("JPEG", "PNG", "WEBP"):
            payloads.append((data, Image.MIME[image.format]))
        else:
            out = io.BytesIO()
            ImageOps.exif_transpose(image).convert("RGBA").save(out, "PNG")
            payloads.append((out.getvalue(), "image/png"))
    return payloads


def inline_references(payloads):
    budget = BUDGET // max(1, len(payloads))
    copies = []
    for data, _ in payloads:
        image = ImageOps.exif_transpose(Image.open(io.BytesIO(data)))
        alpha = "A" in image.getbands() or "transparency" in image.info
        mode = "RGBA" if alpha else "RGB"
        icc = image.info.get("icc_profile")
        if image.mode != mode:
            image = image.convert(mode)
        if icc:
            image = ImageCms.profileToProfile(
                image, ImageCms.ImageCmsProfile(io.BytesIO(icc)), ImageCms.createProfile("sRGB"),
                renderingIntent=ImageCms.Intent.PERCEPTUAL, outputMode=mode)
        if image.width > EDGE or image.height > EDGE:
            scale = min(EDGE / image.width, EDGE / image.height)
            image = image.resize((round(image.width * scale), round(image.height * scale)), Image.Resampling.LANCZOS)
        while True:
            out = io.BytesIO()
            if alpha:
                image.save(out, "PNG")
            else:
                image.save(out, "JPEG", quality=95, subsampling=0)
            if out.tell() <= budget:
                break
            if min(image.size) < SMALLEST_SIDE:
                sys.exit("Reference is too large for the bounded inline fallback.")
            box = (max(1, int(image.width * 0.8)), max(1, int(image.height * 0.8)))
            scale = min(box[0] / image.width, box[1] / image.height)
            image = image.resize((max(1, round(image.width * scale)), max(1, round(image.height * scale))),
                                 Image.Resampling.LANCZOS)
        copies.append((out.getvalue(), image.size))
    return copies


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("payloads", "inline"):
        sys.exit("usage: image_transport_pillow.py payloads|inline IMAGE...")
    paths = sys.argv[2:]
    if sys.argv[1] == "payloads":
        start = time.perf_counter()
        payloads = reference_payloads(paths)
        elapsed = time.perf_counter() - start
        first = Image.open(io.BytesIO(payloads[0][0])).size
        total = sum(len(data) for data, _ in payloads)
    else:
        payloads = reference_payloads(paths)
        start = time.perf_counter()
        copies = inline_references(payloads)
        elapsed = time.perf_counter() - start
        first = copies[0][1]
        total = sum(len(data) for data, _ in copies)
    print(f"{elapsed:.6f} {total} {first[0]}x{first[1]}")


if __name__ == "__main__":
    main()
