#!/usr/bin/python3
# Renders hub-icon.svg into the PNG sizes the window, the tray, the launcher and the page use.
# Run after changing the picture; the PNGs are committed beside it.
import os
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf

here = os.path.dirname(os.path.abspath(__file__))
svg = os.path.join(here, "hub-icon.svg")
for size in (16, 24, 32, 48, 64, 128, 256):
    GdkPixbuf.Pixbuf.new_from_file_at_size(svg, size, size).savev(
        os.path.join(here, "hub-icon-%d.png" % size), "png", [], [])
# The page's logo (shown at 38 px, sharp on high-density screens).
GdkPixbuf.Pixbuf.new_from_file_at_size(svg, 192, 192).savev(
    os.path.join(here, "..", "ui", "brand.png"), "png", [], [])
