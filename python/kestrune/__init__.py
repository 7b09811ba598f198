"""Native core of kestrune; the extension module is ``kestrune._kestrune``."""
