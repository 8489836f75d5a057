"""Figures for a talk from the module's histograms: from a results file of the full-statistics
command or from a vostrel run on an event file."""
