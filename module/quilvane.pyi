# Type information for the extension module. Its parameters are positional only: the binding
# declares no argument names, so keywords are refused.
import collections.abc
import typing

def process_chunk(
    arg0: collections.abc.Buffer,
    arg1: typing.SupportsInt | typing.SupportsIndex,
    arg2: str,
    /,
) -> None:
    """Render AWS Weather Data to PNG"""
