#!/usr/bin/python3
"""Places the generated images at their canvas rectangles, roughly as the editor draws them (glows,
value arcs, turned knobs, read-outs, meters), to judge the artwork as a whole.

    /usr/bin/python3 tools/artwork/composite.py [--images resources/images] [--out /tmp/composite.png]
        [--amp 0.62] [--input 0.5] [--output 0.7] [--hover]
"""

import argparse
import math
import os

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

from geometry import BIG_CENTRE, CANVAS, SMALL_CENTRES, rect, rounded

GLOW = (247, 134, 50)
ARC = (251, 243, 227)


def load(folder, name):
    return Image.open(os.path.join(folder, name)).convert("RGBA")


def paste(canvas, img, box, angle=0.0):
    x, y, w, h = box
    img = img.resize((int(round(w)), int(round(h))), Image.LANCZOS)
    if angle:
        img = img.rotate(-angle, resample=Image.BICUBIC, center=(w / 2, h / 2))
    canvas.alpha_composite(img, (int(round(x)), int(round(y))))


def dial_face(canvas, box, fraction, small):
    """Value arc and glow: ring from t R to R, glow fading out to R + 4.5 (1 - t) R."""
    x, y, w, h = box
    inset = (0.093 if small else 0.101) * w
    t = 0.9 if small else 0.96
    radius = 0.5 * (w - 2 * inset)
    glow = (1 - t) * radius * 4.5
    span = fraction * 270.0
    if span <= 0.0:
        return
    yy, xx = np.mgrid[0:CANVAS, 0:CANVAS].astype(np.float64)
    cx, cy = x + w / 2, y + h / 2
    rr = np.hypot(xx + 0.5 - cx, yy + 0.5 - cy)
    ang = np.degrees(np.arctan2(xx + 0.5 - cx, -(yy + 0.5 - cy)))
    feather = min(0.45 * math.radians(span), 0.14)
    feather = math.degrees(feather)
    start, end = -135.0, -135.0 + span
    along = np.clip(np.minimum(ang - start, end - ang) / max(feather, 1e-6), 0, 1)
    along[(ang < start) | (ang > end)] = 0
    glow_a = 0.6 * np.clip(1 - (rr - radius) / glow, 0, 1) ** 1.5 * (rr >= radius) * along
    arc_a = ((rr >= t * radius) & (rr <= radius) & (ang >= start) & (ang <= end)).astype(np.float64)
    for colour, alpha in ((GLOW, glow_a), (ARC, arc_a)):
        layer = np.dstack([np.full(alpha.shape, c, dtype=np.float64) for c in colour] + [alpha * 255])
        canvas.alpha_composite(Image.fromarray(layer.round().astype(np.uint8), "RGBA"))


def small_glow(canvas, body):
    x, y, w, h = body
    layer = Image.new("RGBA", (CANVAS, CANVAS), GLOW + (0,))
    mask = Image.new("L", (CANVAS, CANVAS), 0)
    ImageDraw.Draw(mask).ellipse([x + 5, y + 5, x + w - 5, y + h - 5], fill=0x99)
    layer.putalpha(mask.filter(ImageFilter.GaussianBlur(6)))
    canvas.alpha_composite(layer)


def label(canvas, box, text, size, baseline=None, shadow=0.0, xscale=1.0, bold=True):
    path = "/usr/share/fonts/truetype/dejavu/" + ("DejaVuSansCondensed-Bold.ttf" if bold else "DejaVuSans.ttf")
    fnt = ImageFont.truetype(path, int(round(size)))
    x, y, w, h = box
    tmp = Image.new("RGBA", (int(w * 3), int(h * 2)), (0, 0, 0, 0))
    d = ImageDraw.Draw(tmp)
    bl = baseline - y if baseline is not None else h / 2
    anchor = "ms" if baseline is not None else "mm"
    if shadow:
        d.text((tmp.width / 2, bl + shadow), text, font=fnt, fill=(0, 0, 0, 0xBA), anchor=anchor)
    d.text((tmp.width / 2, bl), text, font=fnt, fill=(255, 255, 255, 255), anchor=anchor)
    tmp = tmp.resize((int(tmp.width * xscale), tmp.height), Image.LANCZOS)
    canvas.alpha_composite(tmp, (int(x + w / 2 - tmp.width / 2), int(y)))


def meter(canvas, box, level_db):
    x, y, w, h = rounded(box)
    d = ImageDraw.Draw(canvas)
    d.rectangle([x, y, x + w - 1, y + h - 1], fill=(0, 0, 0, 255))
    bar = min(h, (level_db + 60) * h / 66)
    if bar > 0:
        d.rectangle([x, y + h - bar, x + w - 1, y + h - 1], fill=(255, 255, 255, 255))


def compose(folder, amp, inp, outp, hover):
    canvas = load(folder, "background.png")
    paste(canvas, load(folder, "button-big.png"), rounded("mainBody"))
    for body in ("inputBody", "outputBody"):
        small_glow(canvas, rect(body))
        paste(canvas, load(folder, "rotary.png"), rounded(body))

    dial_face(canvas, rounded("mainControl"), amp, small=False)
    paste(canvas, load(folder, "button-big-dial.png"), rounded("mainControl"), -135 + 270 * amp)
    for control, frac in (("inputControl", inp), ("outputControl", outp)):
        dial_face(canvas, rounded(control), frac, small=True)
        paste(canvas, load(folder, "rotary-dial.png"), rounded(control), -135 + 270 * frac)

    paste(canvas, load(folder, "button_amp_on.png"), rounded("ampSelector"))
    label(canvas, rect("title"), "AMP 1", 47.3, baseline=507.2, shadow=4, xscale=0.9)
    label(canvas, rect("value"), f"{round(amp * 100)}%", 29.2, baseline=546.6, shadow=4, xscale=0.94)
    label(canvas, rect("inputValue"), f"{-12 + 24 * inp:.1f} dB", 15, bold=False)
    label(canvas, rect("outputValue"), f"{-20 + 40 * outp:.1f} dB", 15, bold=False)
    meter(canvas, "inputMeter", -18)
    meter(canvas, "outputMeter", -9)
    for clip, lit in (("inputClip", False), ("outputClip", True)):
        x, y, w, h = rounded(clip)
        ImageDraw.Draw(canvas).rectangle([x, y, x + w - 1, y + h - 1], fill=(255, 0, 0, 255) if lit else (0, 0, 0, 255))
    suffix = "-hover" if hover else ""
    paste(canvas, load(folder, f"tuner{suffix}.png"), rect("tuner"))
    paste(canvas, load(folder, f"resize{suffix}.png"), rect("resize"))
    return canvas


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", default=os.path.join(here, "..", "..", "resources", "images"))
    parser.add_argument("--out", default="/tmp/composite.png")
    parser.add_argument("--amp", type=float, default=0.62)
    parser.add_argument("--input", type=float, default=0.5)
    parser.add_argument("--output", type=float, default=0.7)
    parser.add_argument("--hover", action="store_true")
    args = parser.parse_args()
    canvas = compose(args.images, args.amp, args.input, args.output, args.hover)
    canvas.save(args.out)
    stem, ext = os.path.splitext(args.out)
    canvas.resize((490, 490), Image.LANCZOS).save(f"{stem}-half{ext}")
    print(args.out)


if __name__ == "__main__":
    main()
