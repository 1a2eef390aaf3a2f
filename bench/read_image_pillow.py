"""The steps of read_image done by Pillow, one file per process.

Prints "<seconds> <width> <height>" like read_image_bench; the time covers
the steps alone, not the start of Python or the import of Pillow.
"""

import io
import sys
import time

from PIL import Image, ImageCms, ImageOps


def read_image(path):
    image = Image.open(path)
    image = ImageOps.exif_transpose(image)
    icc = image.info.get("icc_profile")
    if icc:
        # ImageCms converts colour bands only; alpha is carried across.
        mode = "RGBA" if "A" in image.getbands() else "RGB"
        if image.mode not in ("RGB", "RGBA", "CMYK"):
            image = image.convert(mode)
        image = ImageCms.profileToProfile(
            image,
            ImageCms.ImageCmsProfile(io.BytesIO(icc)),
            ImageCms.createProfile("sRGB"),
            renderingIntent=ImageCms.Intent.PERCEPTUAL,
            outputMode=mode,
        )
    image = image.convert("RGBA")
    image.load()
    return image


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: read_image_pillow.py IMAGE")
    start = time.perf_counter()
    image = read_image(sys.argv[1])
    elapsed = time.perf_counter() - start
    print(f"{elapsed:.6f} {image.width} {image.height}")


if __name__ == "__main__":
    main()
