"""The one style of every figure. It is switched on only while a figure is made, so the module's
own canvases are painted as before; what a figure needs later (fonts, margins, no statistics box)
is copied into its objects while the style is on."""

from contextlib import contextmanager

NAME = "vostrel_talk"
FONT = 42  # Helvetica, its size in pad fractions
COLOURS = {"all": 1, "matched": 632, "fit": 600}  # kBlack, kRed, kBlue
VARIATION_COLOURS = (600, 416 + 2, 800 + 7, 616, 432 + 2, 920 + 2)  # blue, green, orange, magenta, cyan, grey
CANVAS = (800, 600)


def _talk_style(ROOT):
    s = ROOT.gROOT.GetStyle(NAME)
    if s:
        return s
    s = ROOT.TStyle(NAME, "figures for a talk")
    ROOT.SetOwnership(s, False)
    for axis in ("x", "y", "z"):
        s.SetLabelFont(FONT, axis)
        s.SetTitleFont(FONT, axis)
        s.SetLabelSize(0.045, axis)
        s.SetTitleSize(0.05, axis)
    s.SetTextFont(FONT)
    s.SetLegendFont(FONT)
    s.SetLegendTextSize(0.04)
    s.SetLegendBorderSize(0)
    s.SetLegendFillColor(0)
    s.SetTitleOffset(1.1, "x")
    s.SetTitleOffset(1.35, "y")
    s.SetTitleOffset(1.3, "z")
    s.SetPadLeftMargin(0.14)
    s.SetPadRightMargin(0.05)
    s.SetPadTopMargin(0.05)
    s.SetPadBottomMargin(0.13)
    s.SetPadTickX(1)
    s.SetPadTickY(1)
    s.SetCanvasColor(0)
    s.SetPadColor(0)
    s.SetFrameFillColor(0)
    s.SetCanvasBorderMode(0)
    s.SetPadBorderMode(0)
    s.SetFrameBorderMode(0)
    s.SetStatColor(0)
    s.SetOptStat(0)
    s.SetOptTitle(0)
    s.SetOptFit(0)
    s.SetHistLineWidth(2)
    s.SetFuncWidth(2)
    s.SetMarkerStyle(20)
    s.SetMarkerSize(1.0)
    s.SetEndErrorSize(0)
    s.SetNumberContours(100)
    s.SetCanvasDefW(CANVAS[0])
    s.SetCanvasDefH(CANVAS[1])
    return s


@contextmanager
def talk_style(ROOT):
    """The figures' style as the current one, the previous style back on every way out."""
    previous = ROOT.gStyle.GetName()
    _talk_style(ROOT).cd()
    try:
        yield ROOT.gStyle
    finally:
        ROOT.gROOT.SetStyle(previous)
