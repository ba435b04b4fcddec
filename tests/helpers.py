"""Small helpers shared by the tests."""

import re


def docs(fn):
    """The docstrings of a bound function, one per overload, without signature lines."""
    text = fn.__doc__ or ""
    if "\nOverloaded function.\n" in text:
        parts = re.split(r"\n\n\d+\. [^\n]*\n", "\n" + text.split("\nOverloaded function.\n", 1)[1])
        found = []
        # Each part is "\n" + doc; the last one also keeps the closing "\n". A doc's own
        # leading and trailing newlines are part of the text.
        last = len(parts) - 2
        for i, part in enumerate(parts[1:]):
            if part.startswith("\n"):
                part = part[1:]
            if i == last and part.endswith("\n"):
                part = part[:-1]
            found.append(part)
        return found
    body = text.split("\n", 1)[1] if "\n" in text else ""
    if body.startswith("\n"):
        body = body[1:]
    return [body[:-1] if body.endswith("\n") else body]


def doc(fn):
    """The docstring of a bound function that has one overload."""
    (only,) = docs(fn)
    return only


def signatures(fn):
    """The signature lines of a bound function, one per overload."""
    text = fn.__doc__ or ""
    if "\nOverloaded function.\n" in text:
        return re.findall(r"^\d+\. (.*)$", text, flags=re.M)
    return [text.split("\n", 1)[0]]
