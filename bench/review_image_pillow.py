"""The review-image steps done by Pillow, one file per process.

Prints "<seconds> <width> <height> <bytes>" like review_image_bench; the time
covers the steps alone (the bytes are read before the clock starts), not the
start of Python or the import of Pillow.
"""

import io
import sys
import time

from PIL import Image, ImageOps


def review_image(data):
    image = Image.open(io.BytesIO(data))
    image = ImageOps.exif_transpose(image)
    image = image.convert("RGB")  # alpha dropped, as ours
    image.thumbnail((2048, 2048), Image.Resampling.LANCZOS)  # never enlarges
    out = io.BytesIO()
    image.save(out, format="PNG", compress_level=1)
    return image.size, out.getvalue()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: review_image_pillow.py IMAGE")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    start = time.perf_counter()
    (width, height), png = review_image(data)
    elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f} {width} {height} {len(png)}")


if __name__ == "__main__":
    main()
