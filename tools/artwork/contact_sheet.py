#!/usr/bin/python3
"""Shows every generated image on a checkerboard (small ones enlarged), to inspect them one by one.

    /usr/bin/python3 tools/artwork/contact_sheet.py [--images resources/images] [--out /tmp/contact.png]
"""

import argparse
import os

from PIL import Image, ImageDraw

from geometry import IMAGES


def checker(size, cell=8):
    img = Image.new("RGBA", size, (70, 70, 70, 255))
    d = ImageDraw.Draw(img)
    for y in range(0, size[1], cell):
        for x in range((y // cell) % 2 * cell, size[0], 2 * cell):
            d.rectangle([x, y, x + cell - 1, y + cell - 1], fill=(110, 110, 110, 255))
    return img


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", default=os.path.join(here, "..", "..", "resources", "images"))
    parser.add_argument("--out", default="/tmp/contact.png")
    args = parser.parse_args()
    tiles = []
    for name in IMAGES:
        img = Image.open(os.path.join(args.images, name)).convert("RGBA")
        if img.width < 120:
            img = img.resize((img.width * 3, img.height * 3), Image.NEAREST)
        elif img.width > 500:
            img = img.resize((img.width // 2, img.height // 2), Image.LANCZOS)
        tile = checker((img.width + 8, img.height + 24))
        tile.alpha_composite(img, (4, 20))
        ImageDraw.Draw(tile).text((4, 4), name, fill=(255, 255, 255, 255))
        tiles.append(tile)
    width = 1500
    x = y = row = 0
    placed = []
    for t in tiles:
        if x + t.width > width:
            x, y, row = 0, y + row + 6, 0
        placed.append((t, x, y))
        x += t.width + 6
        row = max(row, t.height)
    sheet = Image.new("RGBA", (width, y + row), (30, 30, 30, 255))
    for t, px, py in placed:
        sheet.alpha_composite(t, (px, py))
    sheet.save(args.out)
    print(args.out)


if __name__ == "__main__":
    main()
