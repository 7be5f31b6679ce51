"""Where the editor draws each image on its 980 x 980 canvas, and each file's pixel and byte size."""

CANVAS = 980

# Canvas rectangles (x, y, width, height) of the editor's layout.
RECTS = {
    "mainBody": (287, 309.5, 406, 409),
    "mainControl": (242, 254, 496, 500),
    "inputBody": (315, 106, 57, 58),
    "outputBody": (613, 106, 57, 58),
    "inputControl": (316, 107, 55, 55),
    "outputControl": (614, 107, 55, 55),
    "inputValue": (309, 161, 69, 30),
    "outputValue": (607, 161, 69, 30),
    "title": (392, 455, 196, 64),
    "value": (392, 518, 196, 40),
    "ampSelector": (438, 745, 105, 66),
    "inputMeter": (300.5, 124, 4, 34.5),
    "outputMeter": (677.5, 124, 4, 34.5),
    "inputClip": (300.5, 113, 4, 5),
    "outputClip": (677.5, 113, 4, 5),
    "resize": (914, 921.5, 56, 55),
    "tuner": (850, 929.5, 49, 42),
    "settings": (13.5, 921.5, 56, 55),
}


def rect(name):
    return RECTS[name]


def rounded(name):
    """The rectangle as the editor rounds it at full size (halves to even)."""
    return tuple(int(round(v)) for v in RECTS[name])


def centre(name):
    x, y, w, h = RECTS[name]
    return (x + w / 2, y + h / 2)


BIG_CENTRE = centre("mainControl")                          # (490, 504): the big dial turns here
SMALL_CENTRES = [centre("inputControl"), centre("outputControl")]

# File name -> pixel size, byte size, and the canvas rectangle it fills (None: not drawn).
IMAGES = {
    "background.png": {"size": (980, 980), "bytes": 1982200, "rect": None},
    "bg-light.png": {"size": (980, 980), "bytes": 73549, "rect": None},
    "button_amp_off.png": {"size": (105, 66), "bytes": 12700, "rect": "ampSelector"},
    "button_amp_on.png": {"size": (105, 66), "bytes": 12880, "rect": "ampSelector"},
    "button-big.png": {"size": (406, 409), "bytes": 261154, "rect": "mainBody"},
    "rotary.png": {"size": (57, 58), "bytes": 34694, "rect": "inputBody"},
    "button-big-dial.png": {"size": (499, 500), "bytes": 18524, "rect": "mainControl"},
    "resize-hover.png": {"size": (56, 55), "bytes": 16503, "rect": "resize"},
    "resize.png": {"size": (56, 55), "bytes": 16566, "rect": "resize"},
    "rotary-dial.png": {"size": (55, 55), "bytes": 16622, "rect": "inputControl"},
    "settings-gear-hover.png": {"size": (53, 52), "bytes": 17880, "rect": "settings"},
    "settings-gear.png": {"size": (53, 52), "bytes": 17972, "rect": "settings"},
    "tuner-hover.png": {"size": (49, 42), "bytes": 2925, "rect": "tuner"},
    "tuner.png": {"size": (49, 42), "bytes": 2994, "rect": "tuner"},
}
for _spec in IMAGES.values():
    _spec["at"] = rounded(_spec["rect"])[:2] if _spec["rect"] else (0, 0)
