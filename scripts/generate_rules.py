#!/usr/bin/env python3
"""Writes the standard clean-up rule files under rules/ from scripts/rule_catalogue.txt.

    python3 scripts/generate_rules.py          # rewrite rules/windows and rules/macos
    python3 scripts/generate_rules.py --check  # exit 1 when a file differs from the table

Each table line holds one rule in a short notation:
  * probes and matchers: name, name[v1; v2], name(item, item), "olderThan N days", "maxDepth N";
  * roots, separated by " · ": TEMPLATE, BASE/{a; b} for consecutive static roots, and
    TEMPLATE/(child)/{s1; s2} for FILTER for a child-directory root, where FILTER is
    "all children", 'children named "a"; "b"' and/or 'children starting with "p"';
    a trailing [rebuildable] marks every root of the item.
The table is the one place to change a rule; the files are never edited by hand.
"""
import json
import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TABLE = REPO / "scripts" / "rule_catalogue.txt"
RULES = REPO / "rules"
PLATFORMS = ("windows", "macos")


def split_top(text, separator):
    """Splits at `separator` where no bracket, brace or parenthesis is open."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            i += len(separator)
            start = i
            continue
        i += 1
    parts.append(text[start:])
    return [p.strip() for p in parts]


def values_of(text):
    return [v.strip() for v in text.split(";")]


def parse_call(text):
    """name, name[values] or name(items) -> (name, values or None, items or None)."""
    text = text.strip()
    if text.endswith("]"):
        name, _, rest = text.partition("[")
        return name, values_of(rest[:-1]), None
    if text.endswith(")"):
        name, _, rest = text.partition("(")
        return name, None, split_top(rest[:-1], ", ")
    return text, None, None


def probe(text):
    name, values, items = parse_call(text)
    if name == "anyRootExists":
        return {"kind": name}
    if name == "applicationInstalled":
        return {"kind": name, "identifiers": values}
    if name == "executableAvailable":
        return {"kind": name, "names": values}
    if name in ("anyOf", "allOf"):
        return {"kind": name, "items": [probe(item) for item in items]}
    raise ValueError(f"unknown probe {text!r}")


def matcher(text):
    m = re.fullmatch(r"olderThan (\d+) days", text)
    if m:
        return {"kind": "olderThan", "days": int(m.group(1))}
    m = re.fullmatch(r"maxDepth (\d+)", text)
    if m:
        return {"kind": "maxDepth", "depth": int(m.group(1))}
    name, values, items = parse_call(text)
    if name == "all":
        return {"kind": "all"}
    if name in ("nameEquals", "nameGlob", "extensionIn", "pathSegmentIn"):
        return {"kind": name, "values": values}
    if name in ("allOf", "anyOf"):
        return {"kind": name, "items": [matcher(item) for item in items]}
    if name == "not":
        (item,) = items
        return {"kind": "not", "item": matcher(item)}
    raise ValueError(f"unknown matcher {text!r}")


def roots(text):
    out = []
    for item in split_top(text, " · "):
        rebuildable = item.endswith(" [rebuildable]")
        if rebuildable:
            item = item[: -len(" [rebuildable]")]
        if "/(child)/" in item:
            template, _, rest = item.partition("/(child)/")
            suffixes, _, child_filter = rest.partition("} for ")
            root = {"template": template, "kind": "childDirectories"}
            names, prefixes = [], []
            for clause in split_top(child_filter, ", "):
                if clause == "all children":
                    root["include_all_children"] = True
                elif clause.startswith("children named "):
                    names = re.findall(r'"([^"]*)"', clause)
                elif clause.startswith("children starting with "):
                    prefixes = re.findall(r'"([^"]*)"', clause)
                else:
                    raise ValueError(f"unknown child filter {clause!r}")
            if names:
                root["child_names"] = names
            if prefixes:
                root["child_prefixes"] = prefixes
            root["suffixes"] = values_of(suffixes.lstrip("{"))
            out.append(root)
        elif item.endswith("}") and "/{" in item:
            base, _, group = item[:-1].partition("/{")
            out.extend({"template": f"{base}/{name}"} for name in values_of(group))
            if rebuildable:
                for root in out[-len(values_of(group)):]:
                    root["verified_rebuildable"] = True
            continue
        else:
            out.append({"template": item})
        if rebuildable:
            out[-1]["verified_rebuildable"] = True
    return out


def subject(rule_id):
    return rule_id.split(".", 1)[1].replace("-", " ")


def evidence(rule):
    """One or two plain sentences on why the rule's files may go."""
    m, execution = rule["matcher"], rule["execution"]
    opening = f"The locations of this rule ({subject(rule['id'])}) hold"
    if execution["kind"] == "deleteWholeRoot":
        first = f"{opening} downloaded or generated data that the tool rebuilds on demand."
    elif rule["category"] == "system":
        first = f"{opening} files that the system or applications write and no longer need once they are old."
    else:
        first = f"{opening} data that the application writes again when it needs it."
    if m["kind"] == "olderThan":
        second = f" Only files untouched for {m['days']} days are removed."
    elif execution["requires_app_close"]:
        second = " The programs that use them are closed first, so no open file is removed."
    else:
        second = ""
    return first + second


def parse_rule(platform, category, line):
    cells = [c.strip() for c in line.split(" | ")]
    if len(cells) != 7:
        raise ValueError(f"expected 7 columns: {line[:80]}")
    rule_id, selection, stopped, applicability, matcher_execution, root_text, verification = cells
    risk, default, recommended, version = [v.strip() for v in selection.split(" · ")]
    matcher_text, _, execution_text = matcher_execution.rpartition(" · ")
    execution_kind, _, close = execution_text.partition(", ")
    lifecycle, verified_at, references = [v.strip() for v in verification.split(", ")]
    rule = {
        "id": rule_id,
        "schema_version": 3,
        "rule_version": int(version),
        "platform": platform,
        "category": category,
        "risk": risk,
        "default_selected": {"yes": True, "no": False}[default],
    }
    if recommended != "(default)":
        rule["recommended_selected"] = {"yes": True, "no": False}[recommended]
    rule["required_stopped_processes"] = [] if stopped == "—" else values_of(stopped)
    rule["applicability"] = [probe(applicability)]
    rule["roots"] = roots(root_text)
    rule["matcher"] = matcher(matcher_text)
    rule["execution"] = {"kind": execution_kind, "requires_app_close": close == "app close"}
    if close not in ("", "app close"):
        raise ValueError(f"unknown execution note {close!r}")
    rule["verification"] = {"lifecycle": lifecycle, "evidence": "", "verified_at": verified_at,
                            "verified_platform": platform, "references": []}
    rule["verification"]["evidence"] = evidence(rule)
    if not re.fullmatch(r"\d+ ref\.", references):
        raise ValueError(f"bad verification column {verification!r}")
    return rule


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {toml_value(v)}" for k, v in value.items()) + " }"
    raise TypeError(value)


def render(rule):
    lines = ["# Generated by scripts/generate_rules.py from scripts/rule_catalogue.txt; edit the table, not this file."]
    for key, value in rule.items():
        if not isinstance(value, (list, dict)) or key == "required_stopped_processes":
            lines.append(f"{key} = {toml_value(value)}")
    for key in ("applicability", "roots"):
        for table in rule[key]:
            lines.append("")
            lines.append(f"[[{key}]]")
            lines.extend(f"{k} = {toml_value(v)}" for k, v in table.items())
    for key in ("matcher", "execution", "verification"):
        lines.append("")
        lines.append(f"[{key}]")
        lines.extend(f"{k} = {toml_value(v)}" for k, v in rule[key].items())
    return "\n".join(lines) + "\n"


def read_table():
    files, section = {}, None
    for number, line in enumerate(TABLE.read_text(encoding="utf-8").splitlines(), start=1):
        if not line.strip() or line.startswith("#"):
            continue
        m = re.fullmatch(r"\[(\w+) (\w+)\]", line)
        if m:
            section = m.groups()
            continue
        try:
            rule = parse_rule(*section, line)
        except (ValueError, KeyError, TypeError) as error:
            sys.exit(f"{TABLE.name}:{number}: {error}")
        files[f"{rule['platform']}/{rule['category']}/{rule['id']}.toml"] = render(rule)
    return files


def main():
    check = "--check" in sys.argv[1:]
    files = read_table()
    existing = {str(p.relative_to(RULES)): p for platform in PLATFORMS for p in (RULES / platform).rglob("*.toml")}
    stale = sorted(set(existing) - set(files))
    changed = sorted(path for path, text in files.items()
                     if path not in existing or existing[path].read_text(encoding="utf-8") != text)
    if check:
        for path in stale + changed:
            print(f"rules/{path} differs from the table; run scripts/generate_rules.py", file=sys.stderr)
        return 1 if stale or changed else 0
    for path in stale:
        existing[path].unlink()
    for path in changed:
        target = RULES / path
        target.parent.mkdir(parents=True, exist_ok=True)
        temporary = target.with_suffix(".toml.tmp")
        temporary.write_text(files[path], encoding="utf-8", newline="\n")
        temporary.replace(target)
    print(f"{len(files)} rule files, {len(changed)} written, {len(stale)} removed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
