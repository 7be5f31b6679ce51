#!/usr/bin/python3
"""Draws the editor's 14 images: the amplifier faceplate, the dial bodies and knobs, the amplifier
switch and the tuner, resize and settings icons.

    /usr/bin/python3 tools/artwork/make_artwork.py [--out resources/images]

Everything is drawn at several times the final size and reduced with a Lanczos filter, so edges are
antialiased. Each file is 8-bit RGBA with no colour-management chunks, padded with a private
ancillary chunk to the byte size the plug-in expects (decoders skip such chunks). The noise of the
textures comes from fixed seeds, so the output is reproducible.
"""

import argparse
import io
import math
import os
import struct
import zlib

import numpy as np
from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

from geometry import (BIG_CENTRE, CANVAS, IMAGES, SMALL_CENTRES, rect)

# Palette: black anodised panel, gunmetal knobs, copper accents, warm white markings.
ORANGE = (247, 134, 50)
WARM_WHITE = (251, 243, 227)
MARKING = (196, 188, 176)
MARKING_DIM = (128, 122, 114)
FOOTER = (160, 153, 143)
COPPER = (184, 115, 62)

FONT_DIRS = ["/usr/share/fonts/opentype/urw-base35", "/usr/share/fonts/truetype/dejavu"]
FONTS = {"brand": ["URWGothic-Demi.otf", "DejaVuSans-Bold.ttf"],
         "label": ["URWGothic-Demi.otf", "DejaVuSansCondensed-Bold.ttf"],
         "small": ["URWGothic-Book.otf", "DejaVuSansCondensed.ttf"]}


def font(kind, size):
    for name in FONTS[kind]:
        for folder in FONT_DIRS:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return ImageFont.truetype(path, int(round(size)))
    raise FileNotFoundError(f"no font for {kind}: install fonts-urw-base35 or fonts-dejavu-core")


# ----------------------------------------------------------------------------------------------
# Small helpers on float arrays (H x W) and RGBA images.

def grid(width, height, cx, cy):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    dx, dy = x + 0.5 - cx, y + 0.5 - cy
    return np.hypot(dx, dy), np.arctan2(dx, -dy)  # radius, angle clockwise from twelve o'clock


def smoothstep(edge0, edge1, x):
    t = np.clip((x - edge0) / (edge1 - edge0), 0.0, 1.0)
    return t * t * (3 - 2 * t)


def disc(r, radius, soft):
    return 1.0 - smoothstep(radius - soft, radius + soft, r)


def ring(r, inner, outer, soft):
    return disc(r, outer, soft) * (1.0 - disc(r, inner, soft))


def blur(array, radius):
    img = Image.fromarray(np.clip(array * 255.0, 0, 255).astype(np.uint8), "L")
    return np.asarray(img.filter(ImageFilter.GaussianBlur(radius)), dtype=np.float64) / 255.0


def layer(rgb, alpha):
    """RGBA image from an (H, W, 3) colour array in 0..255 and an (H, W) alpha in 0..1."""
    rgba = np.dstack([np.clip(rgb, 0, 255), np.clip(alpha, 0, 1) * 255.0])
    return Image.fromarray(rgba.round().astype(np.uint8), "RGBA")


def solid(shape, colour):
    return np.ones(shape + (3,)) * np.array(colour, dtype=np.float64)


def over(base, top):
    return Image.alpha_composite(base, top)


def reduce(img, size):
    return img.resize(size, Image.LANCZOS)


def text_layer(size, xy, text, fnt, colour, anchor="mm", spacing=0.0, alpha=1.0):
    """Text on a transparent layer; `spacing` adds letter spacing in pixels."""
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    draw = ImageDraw.Draw(img)
    fill = tuple(colour) + (int(round(255 * alpha)),)
    if spacing == 0.0:
        draw.text(xy, text, font=fnt, fill=fill, anchor=anchor)
        return img
    widths = [draw.textlength(c, font=fnt) for c in text]
    total = sum(widths) + spacing * (len(text) - 1)
    x = xy[0] - total / 2 if anchor[0] == "m" else xy[0]
    for c, w in zip(text, widths):
        draw.text((x, xy[1]), c, font=fnt, fill=fill, anchor="l" + anchor[1])
        x += w + spacing
    return img


def engraved(size, xy, text, fnt, colour, scale, **kw):
    """Text with a dark cut above it and a faint light edge below: printed into the metal."""
    shadow = text_layer(size, (xy[0], xy[1] - 1.0 * scale), text, fnt, (0, 0, 0), alpha=0.8, **kw)
    light = text_layer(size, (xy[0], xy[1] + 1.0 * scale), text, fnt, (255, 255, 255), alpha=0.07, **kw)
    return over(over(shadow, light), text_layer(size, xy, text, fnt, colour, **kw))


def shadow_layer(size, alpha, blur_radius, offset, strength):
    a = blur(alpha, blur_radius) * strength
    a = np.roll(a, int(round(offset)), axis=0)
    return layer(np.zeros(a.shape + (3,)), a)


# ----------------------------------------------------------------------------------------------
# Knobs: a fluted skirt, a copper ring and a brushed cap, lit from the upper left.

def knob_body(size, centre, skirt, cap, scale, seed, flutes):
    w, h = size
    r, ang = grid(w, h, *centre)
    rng = np.random.default_rng(seed)
    # Light from the upper left, as on the faceplate: the lit side of each surface faces it.
    light = np.cos(ang + math.pi / 4)

    # Skirt: flutes modulate brightness; a bevel at the rim catches the light.
    flute = 0.5 + 0.5 * np.cos(ang * flutes)
    skirt_shade = 44 + 22 * light + 22 * flute * (0.6 + 0.4 * light)
    rim = ring(r, skirt - 3.0 * scale, skirt, 0.8 * scale)
    skirt_shade = skirt_shade * (1 - rim) + (72 + 60 * light) * rim
    # Cap: concentric brushing and a soft anisotropic sheen across two opposite sectors.
    count = int(skirt) + 2
    rings_noise = np.interp(r, np.arange(count, dtype=np.float64), rng.normal(0, 1, count))
    sheen = np.abs(np.cos(ang + math.pi / 4)) ** 6
    cap_shade = 30 + 24 * sheen + 4 * rings_noise + 10 * light * (r / cap)
    # A broad, soft reflection of the light on the upper left of the cap.
    dx, dy = r * np.sin(ang), -r * np.cos(ang)
    cap_shade += 14 * np.exp(-((dx + 0.38 * cap) ** 2 + (dy + 0.42 * cap) ** 2) / (0.55 * cap) ** 2)
    # The skirt slopes away from the cap: darker towards its outer edge, away from the light.
    skirt_shade -= 10 * smoothstep(cap, skirt, r) * (0.5 - 0.5 * light)
    cap_mask = disc(r, cap, 0.7 * scale)
    shade = skirt_shade * (1 - cap_mask) + cap_shade * cap_mask
    rgb = np.dstack([shade, shade, shade * 1.06])

    # Copper ring between skirt and cap, and a thin dark groove just inside it.
    copper = ring(r, cap, cap + 2.2 * scale, 0.6 * scale)
    copper_rgb = np.array(COPPER) * (0.75 + 0.35 * (0.5 + 0.5 * light))[..., None]
    rgb = rgb * (1 - copper[..., None]) + copper_rgb * copper[..., None]
    groove = ring(r, cap - 2.5 * scale, cap - 0.5 * scale, 0.6 * scale)
    rgb = rgb * (1 - 0.55 * groove[..., None])

    body = layer(rgb, disc(r, skirt, 0.8 * scale))
    return body


def knob_image(size, centre, skirt, cap, scale, seed, flutes, shadow_drop, shadow_blur):
    w, h = size
    r, _ = grid(w, h, *centre)
    shadow = shadow_layer(size, disc(r, skirt, scale), shadow_blur, shadow_drop, 0.85)
    contact = shadow_layer(size, disc(r, skirt + 1.0 * scale, scale), 1.5 * scale, 1.0 * scale, 0.6)
    img = over(over(Image.new("RGBA", size, (0, 0, 0, 0)), shadow), contact)
    return over(img, knob_body(size, centre, skirt, cap, scale, seed, flutes))


def pointer_image(size, centre, inner, outer, width, scale, glow):
    """A warm white tapered bar pointing to twelve o'clock, with a faint orange halo."""
    img = Image.new("RGBA", size, (0, 0, 0, 0))
    cx, cy = centre
    bar = Image.new("L", size, 0)
    ImageDraw.Draw(bar).polygon([(cx - width * 0.5, cy - inner), (cx + width * 0.5, cy - inner),
                                 (cx + width * 0.32, cy - outer), (cx - width * 0.32, cy - outer)], fill=255)
    bar_a = np.asarray(bar, dtype=np.float64) / 255.0
    halo = blur(bar_a, glow) * 0.9
    img = over(img, layer(solid(bar_a.shape, ORANGE), halo))
    dark = np.roll(bar_a, int(round(scale)), axis=0) * 0.6
    img = over(img, layer(np.zeros(bar_a.shape + (3,)), dark))
    return over(img, layer(solid(bar_a.shape, WARM_WHITE), bar_a))


# ----------------------------------------------------------------------------------------------
# The faceplate.

def faceplate(scale):
    size = CANVAS * scale
    shape = (size, size)
    rng = np.random.default_rng(7)
    y = np.linspace(0, 1, size)[:, None] * np.ones((1, size))

    # Black anodised aluminium: a top-to-bottom falloff, horizontal brushing, a soft vignette.
    # Brushing: noise stretched along x, so the grain runs in long horizontal streaks.
    grain = Image.fromarray(np.clip(128 + 60 * rng.standard_normal(shape), 0, 255).astype(np.uint8))
    brush = np.asarray(grain.resize((size // 90, size), Image.BOX).resize((size, size), Image.BICUBIC), dtype=np.float64)
    brush = (brush - brush.mean()) / brush.std()
    fine = rng.standard_normal(shape) * 0.9
    r, _ = grid(size, size, size / 2, size * 0.46)
    vignette = smoothstep(size * 0.35, size * 0.78, r)
    base = 27 - 9 * y + 2.6 * brush + fine - 8 * vignette
    rgb = np.dstack([base, base, base * 1.05 + 0.6])
    img = layer(rgb, np.ones(shape))

    def canvas_grid(cx, cy):
        return grid(size, size, cx * scale, cy * scale)

    # Bevelled edge of the plate and a thin copper pinstripe inside it.
    edge = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(edge)
    s = scale
    d.rectangle([0, 0, size - 1, size - 1], outline=(0, 0, 0, 255), width=int(3 * s))
    d.line([(3 * s, 3 * s), (size - 4 * s, 3 * s)], fill=(255, 255, 255, 34), width=int(2 * s))
    d.line([(3 * s, 3 * s), (3 * s, size - 4 * s)], fill=(255, 255, 255, 20), width=int(2 * s))
    d.rounded_rectangle([18 * s, 18 * s, size - 18 * s, 896 * s], radius=16 * s,
                        outline=COPPER + (110,), width=max(1, int(1.2 * s)))
    img = over(img, edge)

    # Footer strip carrying the tuner and resize buttons.
    footer = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(footer)
    d.rectangle([4 * s, 908 * s, size - 4 * s, size - 4 * s], fill=(6, 6, 7, 150))
    d.line([(4 * s, 908 * s), (size - 4 * s, 908 * s)], fill=(0, 0, 0, 255), width=int(2 * s))
    d.line([(4 * s, 910 * s), (size - 4 * s, 910 * s)], fill=(255, 255, 255, 22), width=int(1 * s))
    img = over(img, footer)
    img = over(img, text_layer((size, size), (490 * s, 947 * s), "MORVEK TALUM  \u00b7  TWO-CHANNEL NEURAL AMPLIFIER",
                               font("label", 16 * s), FOOTER, spacing=1.0 * s))

    # Screws in the four corners of the plate.
    for cx, cy in [(40, 40), (940, 40), (40, 874), (940, 874)]:
        img = over(img, screw(size, cx * s, cy * s, 9 * s, s, seed=cx * 7 + cy))

    # Brand between the two small dials.
    img = over(img, engraved((size, size), (490 * s, 126 * s), "MORVEK", font("brand", 40 * s), WARM_WHITE, s, spacing=7 * s))
    d = ImageDraw.Draw(img)
    d.line([(428 * s, 152 * s), (552 * s, 152 * s)], fill=ORANGE + (200,), width=max(1, int(1.3 * s)))
    img = over(img, text_layer((size, size), (490 * s, 171 * s), "TALUM", font("label", 17 * s), ORANGE, spacing=9 * s))

    # Small dials: a recessed well, a scale of dots, the legend above, the readout window below, and
    # beside each the slot of its level meter with dB marks and the clip light with its legend.
    for (cx, cy), name in zip(SMALL_CENTRES, ["INPUT", "OUTPUT"]):
        img = over(img, well(size, cx * s, cy * s, 33 * s, s, depth=0.6))
        img = over(img, dot_scale(size, cx * s, cy * s, 29.5 * s, 11, 1.3 * s))
        img = over(img, engraved((size, size), (cx * s, 80 * s), name, font("label", 17 * s), MARKING, s, spacing=2.5 * s))
        img = over(img, window(size, rect("inputValue" if name == "INPUT" else "outputValue"), s))
    for meter, clip, side in [("inputMeter", "inputClip", -1), ("outputMeter", "outputClip", 1)]:
        img = over(img, meter_slot(size, rect(meter), rect(clip), side, s))
    # Large dial: a deep well, an engraved track under the value arc, a numbered scale outside.
    bx, by = BIG_CENTRE
    img = over(img, well(size, bx * s, by * s, 236 * s, s, depth=1.0))
    img = over(img, track(size, bx * s, by * s, 189.5 * s, 198.5 * s, s))
    img = over(img, big_scale(size, bx * s, by * s, s))

    # Ventilation slots either side of the large dial.
    for x0 in (62, 808):
        img = over(img, vents(size, x0, 430, 110, 9, 17, s))

    # Seat of the amplifier switch and its caption.
    x, y0, w, h = rect("ampSelector")
    seat = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(seat)
    d.rounded_rectangle([(x - 5) * s, (y0 - 5) * s, (x + w + 5) * s, (y0 + h + 5) * s], radius=15 * s, fill=(4, 4, 5, 210))
    d.rounded_rectangle([(x - 5) * s, (y0 - 5) * s, (x + w + 5) * s, (y0 + h + 5) * s], radius=15 * s,
                        outline=(255, 255, 255, 26), width=max(1, int(1 * s)))
    img = over(img, seat.filter(ImageFilter.GaussianBlur(0.6 * s)))
    img = over(img, engraved((size, size), ((x + w / 2) * s, (y0 + h + 22) * s), "AMP 1 / AMP 2", font("label", 16 * s), MARKING, s, spacing=1.5 * s))
    return img


def screw(size, cx, cy, radius, s, seed):
    r, ang = grid(size, size, cx, cy)
    rng = np.random.default_rng(seed)
    light = np.cos(ang + math.pi / 4)
    shade = 70 + 40 * light * (r / radius) + rng.normal(0, 2, r.shape)
    head = disc(r, radius, 0.6 * s)
    img = over(shadow_layer((size, size), disc(r, radius, s), 2 * s, 1.5 * s, 0.8),
               layer(np.dstack([shade, shade, shade * 1.03]), head))
    slot_layer = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(slot_layer)
    t = rng.uniform(0, math.pi)
    dx, dy = math.cos(t) * radius * 0.78, math.sin(t) * radius * 0.78
    d.line([(cx - dx, cy - dy), (cx + dx, cy + dy)], fill=(12, 12, 13, 255), width=int(2.2 * s))
    return over(img, slot_layer)


def well(size, cx, cy, radius, s, depth):
    """A round recess: darker floor, shadow under its upper rim, light on its lower rim."""
    r, ang = grid(size, size, cx, cy)
    inside = disc(r, radius, 0.8 * s)
    floor = layer(np.zeros(r.shape + (3,)) + 6, inside * 0.55 * depth + 0.1)
    rim_shadow = blur(inside * (1 - disc(r, radius - 6 * s, 4 * s)), 3 * s) * (0.5 + 0.5 * np.cos(ang)) * 0.8 * depth
    lower = ring(r, radius - 1.5 * s, radius + 1.0 * s, 0.6 * s) * np.clip(-np.cos(ang), 0, 1) * 0.16
    upper = ring(r, radius, radius + 1.5 * s, 0.6 * s) * np.clip(np.cos(ang), 0, 1) * 0.7
    img = over(floor, layer(np.zeros(r.shape + (3,)), rim_shadow))
    img = over(img, layer(np.zeros(r.shape + (3,)), upper))
    return over(img, layer(solid(r.shape, (255, 255, 255)), lower))


def track(size, cx, cy, inner, outer, s):
    r, ang = grid(size, size, cx, cy)
    span = 1.0 - smoothstep(math.radians(135), math.radians(137), np.abs(ang))
    groove = ring(r, inner, outer, 0.7 * s) * span
    img = layer(np.zeros(r.shape + (3,)) + 2, groove * 0.8)
    edge = ring(r, outer, outer + 1.0 * s, 0.5 * s) * span * np.clip(-np.cos(ang), 0.2, 1) * 0.12
    return over(img, layer(solid(r.shape, (255, 255, 255)), edge))


def dot_scale(size, cx, cy, radius, count, dot):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    for i in range(count):
        a = math.radians(-135 + 270 * i / (count - 1))
        x, y = cx + radius * math.sin(a), cy - radius * math.cos(a)
        big = i in (0, count // 2, count - 1)
        rr = dot * (1.35 if big else 1.0)
        d.ellipse([x - rr, y - rr, x + rr, y + rr], fill=(MARKING if big else MARKING_DIM) + (255,))
    return img


def big_scale(size, cx, cy, s):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    numbers = font("label", 17 * s)
    for i in range(51):
        a = math.radians(-135 + 270 * i / 50)
        major = i % 5 == 0
        r0, r1 = 246 * s, (258 if major else 252) * s
        sa, ca = math.sin(a), math.cos(a)
        d.line([(cx + r0 * sa, cy - r0 * ca), (cx + r1 * sa, cy - r1 * ca)],
               fill=(MARKING if major else MARKING_DIM) + (255,), width=max(1, int((2.0 if major else 1.2) * s)))
    img = img.filter(ImageFilter.GaussianBlur(0.35 * s))
    for i in range(11):
        a = math.radians(-135 + 27 * i)
        rr = 276 * s
        img = over(img, engraved((size, size), (cx + rr * math.sin(a), cy - rr * math.cos(a)), str(i), numbers,
                                 WARM_WHITE if i in (0, 5, 10) else MARKING, s))
    return img


def vents(size, x, y, width, count, pitch, s):
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    for i in range(count):
        top = (y + i * pitch) * s
        d.rounded_rectangle([x * s, top + 1 * s, (x + width) * s, top + 8 * s], radius=3.5 * s, fill=(255, 255, 255, 18))
        d.rounded_rectangle([x * s, top, (x + width) * s, top + 7 * s], radius=3.5 * s, fill=(0, 0, 0, 255))
        d.rounded_rectangle([(x + 2) * s, top + 2.5 * s, (x + width - 2) * s, top + 6 * s], radius=2 * s, fill=(10, 9, 9, 255))
    return img.filter(ImageFilter.GaussianBlur(0.4 * s))


def window(size, area, s):
    """A recessed black readout window that frames a small dial's whole value label with a margin."""
    x, y, w, h = area
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    box = [(x - 2.5) * s, (y - 2.5) * s, (x + w + 2.5) * s, (y + h + 3) * s]
    d.rounded_rectangle(box, radius=6 * s, fill=(3, 3, 4, 240))
    d.rounded_rectangle(box, radius=6 * s, outline=COPPER + (120,), width=max(1, int(1.2 * s)))
    d.line([(box[0] + 6 * s, box[1] + 1.6 * s), (box[2] - 6 * s, box[1] + 1.6 * s)], fill=(0, 0, 0, 255), width=int(1.5 * s))
    return img


def db_y(meter, db):
    """Canvas y of a level on a meter's strip: -60 dB at the bottom edge, +6 dB at the top."""
    _, y, _, h = meter
    return y + h - (db + 60) * h / 66


def meter_slot(size, meter, clip, side, s):
    """Copper-framed black slots for a level meter and its clip light, dB marks on the outer side
    (`side` -1: left, 1: right) and a CLIP legend beside the light."""
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    for x, y, w, h in (meter, clip):
        box = [(x - 2) * s, (y - 2) * s, (x + w + 2) * s, (y + h + 2) * s]
        d.rounded_rectangle(box, radius=1.5 * s, fill=(0, 0, 0, 255), outline=COPPER + (230,), width=max(1, int(1.6 * s)))
    x, _, w, _ = meter
    edge = x - 3.5 if side < 0 else x + w + 3.5
    for db in (0, -10, -20, -30, -40, -50):
        major = db % 20 == 0
        y = db_y(meter, db) * s
        d.line([(edge * s, y), ((edge + side * (5 if major else 3)) * s, y)], fill=(MARKING if major else MARKING_DIM) + (255,),
               width=max(1, int((1.3 if major else 1.0) * s)))
    # Numbered without the minus sign, as meter scales are, so the figures can be larger.
    numbers = font("label", 11 * s)
    for db in (0, -20, -40):
        at = ((edge + side * 6.5) * s, db_y(meter, db) * s)
        d.text(at, str(-db), font=numbers, fill=MARKING + (255,), anchor="rm" if side < 0 else "lm")
    cx, cy, cw, ch = clip
    legend_at = ((cx - 6) * s if side < 0 else (cx + cw + 6) * s, (cy + ch / 2) * s)
    return over(img, engraved((size, size), legend_at, "CLIP", font("label", 16 * s), MARKING, s, anchor="rm" if side < 0 else "lm"))


# ----------------------------------------------------------------------------------------------
# The amplifier switch, and the icons.

def amp_switch(lit, s=8):
    w, h = 105 * s, 66 * s
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    y = np.linspace(0, 1, h)[:, None] * np.ones((1, w))
    rng = np.random.default_rng(11)
    shade = 58 - 26 * y + rng.normal(0, 1.0, (h, w))
    face = Image.new("L", (w, h), 0)
    ImageDraw.Draw(face).rounded_rectangle([3 * s, 3 * s, w - 3 * s, h - 4 * s], radius=11 * s, fill=255)
    face_a = np.asarray(face, dtype=np.float64) / 255.0
    img = over(img, shadow_layer((w, h), face_a, 2 * s, 1.5 * s, 0.9))
    img = over(img, layer(np.dstack([shade, shade, shade * 1.05]), face_a))
    bevel = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(bevel)
    d.rounded_rectangle([3 * s, 3 * s, w - 3 * s, h - 4 * s], radius=11 * s, outline=(255, 255, 255, 40), width=int(1.2 * s))
    d.rounded_rectangle([7 * s, 7 * s, w - 7 * s, h - 8 * s], radius=8 * s, outline=(0, 0, 0, 90), width=int(1 * s))
    img = over(img, bevel)

    # A push button that swaps the amplifiers: "1", a pair of opposed arrows, "2". No lamp, since the
    # switch never shows an on or off state; the name under the large dial says which one plays.
    ink = WARM_WHITE if lit else MARKING
    numerals = font("brand", 30 * s)
    for x, text in ((25 * s, "1"), (w - 25 * s, "2")):
        img = over(img, engraved((w, h), (x, 33 * s), text, numerals, ink, s))
    arrows = Image.new("L", (w, h), 0)
    d = ImageDraw.Draw(arrows)
    for y, direction in ((27 * s, 1), (39 * s, -1)):
        x0, x1 = 41 * s, 64 * s
        tip, tail = (x1, x0) if direction > 0 else (x0, x1)
        d.line([(tail, y), (tip - direction * 4 * s, y)], fill=255, width=int(2.4 * s))
        d.polygon([(tip, y), (tip - direction * 7 * s, y - 4.2 * s), (tip - direction * 7 * s, y + 4.2 * s)], fill=255)
    arrows_a = np.asarray(arrows, dtype=np.float64) / 255.0
    img = over(img, layer(np.zeros(arrows_a.shape + (3,)), np.roll(arrows_a, int(s), axis=0) * 0.7))
    img = over(img, layer(solid(arrows_a.shape, ORANGE if lit else COPPER), arrows_a))
    return reduce(img, (105, 66))


def icon(size, draw_fn, hover, s=8):
    """An icon in warm grey, or in orange with a soft glow for the hover state. One colour with
    varying opacity: the footer is near black, so a drop shadow would not show, and a single colour
    keeps the small files small."""
    w, h = size
    mask = Image.new("L", (w * s, h * s), 0)
    draw_fn(ImageDraw.Draw(mask), w * s, h * s, s)
    a = np.asarray(mask, dtype=np.float64) / 255.0
    if hover:
        a = 1 - (1 - a) * (1 - blur(a, 2.5 * s) * 0.55)
    small = Image.fromarray(np.clip(a * 255, 0, 255).astype(np.uint8), "L").resize(size, Image.LANCZOS)
    img = Image.new("RGBA", size, (ORANGE if hover else MARKING) + (0,))
    img.putalpha(small)
    return img


def draw_tuner(d, w, h, s):
    # A needle gauge: arc with ticks, needle at the centre mark, pivot.
    cx, cy, r = w / 2, h * 0.8, h * 0.42
    d.arc([cx - r, cy - r, cx + r, cy + r], 215, 325, fill=255, width=int(3 * s))
    for deg in (215, 242.5, 270, 297.5, 325):
        a = math.radians(deg)
        r0, r1 = r + 3 * s, r + (9 if deg == 270 else 6) * s
        d.line([(cx + r0 * math.cos(a), cy + r0 * math.sin(a)), (cx + r1 * math.cos(a), cy + r1 * math.sin(a))],
               fill=255, width=int(3 * s))
    d.line([(cx, cy), (cx + 0.28 * r, cy - 0.95 * r)], fill=255, width=int(3 * s))
    d.ellipse([cx - 4 * s, cy - 4 * s, cx + 4 * s, cy + 4 * s], fill=255)


def draw_resize(d, w, h, s):
    # Two arrow heads on a diagonal, pointing to opposite corners.
    m, t = 12 * s, int(3.2 * s)
    x0, y0, x1, y1 = m, m, w - m, h - m
    d.line([(x0 + 3 * s, y1 - 3 * s), (x1 - 3 * s, y0 + 3 * s)], fill=255, width=t)
    k = 11 * s
    d.line([(x1, y0), (x1 - k, y0)], fill=255, width=t)
    d.line([(x1, y0), (x1, y0 + k)], fill=255, width=t)
    d.line([(x0, y1), (x0 + k, y1)], fill=255, width=t)
    d.line([(x0, y1), (x0, y1 - k)], fill=255, width=t)
    d.rounded_rectangle([6 * s, 6 * s, w - 6 * s, h - 6 * s], radius=9 * s, outline=110, width=int(1.6 * s))


def draw_gear(d, w, h, s):
    cx, cy = w / 2, h / 2
    outer, inner, hole, teeth = 17 * s, 12.5 * s, 5.5 * s, 8
    points = []
    for i in range(teeth * 4):
        a = 2 * math.pi * i / (teeth * 4)
        rr = outer if (i % 4) in (1, 2) else inner
        points.append((cx + rr * math.cos(a), cy + rr * math.sin(a)))
    d.polygon(points, fill=255)
    d.ellipse([cx - inner, cy - inner, cx + inner, cy + inner], fill=255)
    d.ellipse([cx - hole, cy - hole, cx + hole, cy + hole], fill=0)


def light_overlay():
    """A soft highlight sweeping down from the top left, for lighter renderings of the plate."""
    size = CANVAS
    r, _ = grid(size, size, size * 0.28, -size * 0.1)
    a = (1 - smoothstep(0, size * 1.05, r)) ** 2 * 0.22
    a = np.round(a * 255 / 3) * 3 / 255  # coarse steps keep the file small; the sheen stays smooth to the eye
    return layer(solid(a.shape, (255, 246, 232)), a)


# ----------------------------------------------------------------------------------------------

def png_bytes(img, target):
    """8-bit RGBA PNG padded with a private ancillary chunk to exactly `target` bytes."""
    assert img.mode == "RGBA"
    buf = io.BytesIO()
    img.save(buf, "PNG", optimize=True, compress_level=9)
    data = buf.getvalue()
    pad = target - len(data) - 12
    if pad < 0:
        raise ValueError(f"image needs {len(data)} bytes, more than its {target}")
    chunk_type = b"mtPd"  # ancillary, private, safe to copy
    payload = b"\0" * pad
    chunk = struct.pack(">I", pad) + chunk_type + payload + struct.pack(">I", zlib.crc32(chunk_type + payload))
    iend = data.rfind(b"IEND") - 4
    return data[:iend] + chunk + data[iend:], len(data)


def render_all():
    s_big = 3
    bg = reduce(faceplate(s_big), (CANVAS, CANVAS))

    big = IMAGES["button-big.png"]
    s = 4
    bw, bh = big["size"]
    # The body's circle sits on the dial's centre; the image extends lower for the shadow.
    body_centre = ((BIG_CENTRE[0] - big["at"][0]) * s, (BIG_CENTRE[1] - big["at"][1]) * s)
    body = knob_image((bw * s, bh * s), body_centre, 183 * s, 146 * s, s, seed=5, flutes=72,
                      shadow_drop=9 * s, shadow_blur=9 * s)
    body = reduce(body, (bw, bh))

    kw, kh = IMAGES["button-big-dial.png"]["size"]
    s = 4
    knob = pointer_image((kw * s, kh * s), (kw * s / 2, kh * s / 2), 150 * s, 181 * s, 8 * s, s, 4 * s)
    knob = reduce(knob, (kw, kh))

    rw, rh = IMAGES["rotary.png"]["size"]
    s = 12
    small_body = knob_image((rw * s, rh * s), ((SMALL_CENTRES[0][0] - 315) * s, (SMALL_CENTRES[0][1] - 106) * s), 18.6 * s, 12.2 * s, s / 4, seed=9,
                            flutes=24, shadow_drop=1.3 * s, shadow_blur=1.5 * s)
    small_body = reduce(small_body, (rw, rh))

    dw, dh = IMAGES["rotary-dial.png"]["size"]
    s = 12
    small_knob = reduce(pointer_image((dw * s, dh * s), (dw * s / 2, dh * s / 2), 6.5 * s, 17.2 * s, 2.6 * s, s / 4, 1.0 * s), (dw, dh))

    out = {
        "background.png": bg,
        "bg-light.png": light_overlay(),
        "button_amp_off.png": amp_switch(False),
        "button_amp_on.png": amp_switch(True),
        "button-big.png": body,
        "rotary.png": small_body,
        "button-big-dial.png": knob,
        "resize-hover.png": icon(IMAGES["resize-hover.png"]["size"], draw_resize, True),
        "resize.png": icon(IMAGES["resize.png"]["size"], draw_resize, False),
        "rotary-dial.png": small_knob,
        "settings-gear-hover.png": icon(IMAGES["settings-gear-hover.png"]["size"], draw_gear, True),
        "settings-gear.png": icon(IMAGES["settings-gear.png"]["size"], draw_gear, False),
        "tuner-hover.png": icon(IMAGES["tuner-hover.png"]["size"], draw_tuner, True),
        "tuner.png": icon(IMAGES["tuner.png"]["size"], draw_tuner, False),
    }
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "..", "resources", "images"))
    out_dir = os.path.normpath(parser.parse_args().out)
    os.makedirs(out_dir, exist_ok=True)
    print(f"{'file':26} {'pixels':>9} {'encoded':>9} {'padded to':>9}")
    for name, img in render_all().items():
        spec = IMAGES[name]
        assert img.size == spec["size"], (name, img.size)
        data, encoded = png_bytes(img.convert("RGBA"), spec["bytes"])
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name:26} {img.size[0]:4}x{img.size[1]:<4} {encoded:9} {len(data):9}")


if __name__ == "__main__":
    main()
