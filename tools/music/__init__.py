"""The ruce soundtrack's generator: XM writer, instruments, notation
and score."""
