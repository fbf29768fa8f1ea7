"""Checks decoded rule records against Python's own TOML reader.

For every N.toml in the folder given, N.json holds the record the rule decoder produced. The
file must be valid TOML to tomllib, and every value tomllib finds must be the value the record
holds: a table key by key (a record may hold further keys with their defaults, and a tagged
record without fields ignores the keys beside `kind`), an array written in place of a record
value by value in declaration order, an enumeration written as a one-entry table by its key.
Prints "checked <count> fixtures" and exits 0, or names the first difference and exits 1.
"""
import json
import pathlib
import sys
import tomllib


def same(found, decoded, where):
    if isinstance(decoded, dict):
        if isinstance(found, list):  # positional form: values in declaration order
            return all(same(f, d, f"{where}[{i}]") for i, (f, d) in enumerate(zip(found, decoded.values())))
        if not isinstance(found, dict):
            raise AssertionError(f"{where}: {found!r} is not a table")
        if list(decoded) == ["kind"]:  # a variant without fields ignores further keys
            return same(found.get("kind"), decoded["kind"], f"{where}.kind")
        for key, value in found.items():
            if key not in decoded:
                raise AssertionError(f"{where}: key {key!r} missing from the record")
            same(value, decoded[key], f"{where}.{key}")
        return True
    if isinstance(decoded, str) and isinstance(found, dict):  # enumeration as a one-entry table
        if list(found) != [decoded] or found[decoded] not in ({}, []):
            raise AssertionError(f"{where}: {found!r} does not name {decoded!r}")
        return True
    if isinstance(decoded, list):
        if not isinstance(found, list) or len(found) != len(decoded):
            raise AssertionError(f"{where}: {found!r} differs from {decoded!r}")
        for i, (f, d) in enumerate(zip(found, decoded)):
            same(f, d, f"{where}[{i}]")
        return True
    if type(found) is not type(decoded) or found != decoded:
        raise AssertionError(f"{where}: {found!r} differs from {decoded!r}")
    return True


def main(folder):
    count = 0
    for source in sorted(pathlib.Path(folder).glob("*.toml")):
        decoded = json.loads(source.with_suffix(".json").read_text(encoding="utf-8"))
        try:
            same(tomllib.loads(source.read_text(encoding="utf-8")), decoded, source.name)
        except (AssertionError, tomllib.TOMLDecodeError) as difference:
            print(difference)
            return 1
        count += 1
    print(f"checked {count} fixtures")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
