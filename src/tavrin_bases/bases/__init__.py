"""The mixin modules of tavrin_bases, one class of helpers each."""
