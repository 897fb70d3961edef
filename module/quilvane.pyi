# Type information for the extension module. The three parameters are positional only: the
# binding gives them no names, so a call that names one (data=..., path=...) raises TypeError.
# The path may be str (written as UTF-8), bytes or bytearray (taken byte for byte).
import collections.abc
import typing

def process_chunk(
    arg0: collections.abc.Buffer,
    arg1: typing.SupportsInt | typing.SupportsIndex,
    arg2: str | bytes | bytearray,
    /,
) -> None:
    """Render AWS Weather Data to PNG"""
