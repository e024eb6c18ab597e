#!/usr/bin/env python3
"""Regenerate src/morvex_data/channel_catalog.json from the channel catalog.

The catalog is compiled into ``morvex_data.capabilities``: after editing it,
reinstall the package, then run from the repository root::

    python scripts/sync_channel_catalog.py

The file is what ``catalog_as_dict()`` returns, as UTF-8 JSON with non-ASCII
text kept as it is, indented by two blanks and ending with a line break.
It is also the golden copy of the catalog's texts that the tests compare the
records with; README.md, "Maintaining the channel catalog", lists the other
files a change may touch.
"""
import json
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET = ROOT / "src" / "morvex_data" / "channel_catalog.json"


def render(catalog):
    """The file's text for a catalog export."""
    return json.dumps(catalog, ensure_ascii=False, indent=2) + "\n"


def write(text, target=TARGET):
    # Replace the file in one step, so a failed run never leaves half a catalog.
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=".channel_catalog.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as fh:
            fh.write(text)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise


def main():
    from morvex_data.capabilities import catalog_as_dict

    write(render(catalog_as_dict()))
    print(f"wrote {TARGET.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
