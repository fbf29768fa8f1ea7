#!/usr/bin/env python3
"""Writes the clean-up rule files under rules/ from scripts/rule_catalogue.txt.

    python3 scripts/generate_rules.py          # rewrite rules/windows, rules/macos and rules/projects
    python3 scripts/generate_rules.py --check  # exit 1 when a file differs from the table

Each table line holds one rule in a short notation:
  * probes and matchers: name, name[v1; v2], name(item, item), "olderThan N days", "maxDepth N";
  * roots, separated by " · ": TEMPLATE, BASE/{a; b} for consecutive static roots, and
    TEMPLATE/(child)/{s1; s2} for FILTER for a child-directory root, where FILTER is
    "all children", 'children named "a"; "b"' and/or 'children starting with "p"';
    a trailing [rebuildable] marks every root of the item.
The [projects] section holds the project-artifact rules: file | id | platforms | markers
(names[..] · suffixes[..]) | required paths (all[..] · any[..], or a dash) | artifacts (PATH or
descendant(NAME, DEPTH), separated by "; ") | verified date and number of documentation links.

Every rule line is followed by two indented lines: "evidence:" with the rule's own sentence on
why its files may go, and "references:" with the documentation addresses, separated by blanks,
exactly as many as the line counts (the line is left out when it counts none).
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
PROJECTS = "projects"
MAX_REFERENCES = 8
MAX_EVIDENCE_BYTES = 256
# The opening that generated evidence texts once shared; a rule's sentence is its own.
TEMPLATE_OPENING = "The locations of this rule"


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


def address_problem(address):
    """What is wrong with a documentation address, or None. The rule loaders refuse the same."""
    if not address.startswith("https://"):
        return "does not begin with https://"
    if not 8 <= len(address.encode("utf-8")) <= 1024:
        return "is not 8 to 1024 bytes long"
    if any(c.isspace() or ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in address):
        return "holds white space or a control character"
    authority = re.split(r"[/?#]", address[len("https://"):], maxsplit=1)[0]
    host, _, port = authority.partition(":")
    label = r"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
    if ("@" in authority or not re.fullmatch(rf"{label}(?:\.{label})+", host) or len(host) > 253
            or (":" in authority and not (re.fullmatch(r"\d{1,5}", port) and 1 <= int(port) <= 65535))):
        return "has no host name"
    return None


def reference_count(text, column):
    m = re.fullmatch(r"(\d+) ref\.", text)
    if not m:
        raise ValueError(f"bad verification column {column!r}")
    return int(m.group(1))


def check_references(count, references):
    if len(references) != count:
        raise ValueError(f"lists {len(references)} references where the line counts {count}")
    if count > MAX_REFERENCES:
        raise ValueError(f"counts {count} references; a rule may cite at most {MAX_REFERENCES}")
    seen = set()
    for address in references:
        problem = address_problem(address)
        if problem:
            raise ValueError(f"reference {address!r} {problem}")
        if address.lower() in seen:
            raise ValueError(f"reference {address!r} is listed twice")
        seen.add(address.lower())


def check_evidence(evidence):
    if not evidence:
        raise ValueError("has no evidence sentence")
    if len(evidence.encode("utf-8")) > MAX_EVIDENCE_BYTES:
        raise ValueError(f"evidence is longer than {MAX_EVIDENCE_BYTES} bytes")
    if evidence.startswith(TEMPLATE_OPENING):
        raise ValueError("evidence is the generic template, not a sentence about this rule")


def keyed_values(text, keys, what):
    """The values of each 'name[..]' item of a " · " list, under the field `keys` maps its name to."""
    out = {}
    for item in split_top(text, " · "):
        name, values, _ = parse_call(item)
        key = keys.get(name)
        if key is None or values is None:
            raise ValueError(f"unknown {what} {item!r}")
        out[key] = values
    return out


def project_rule(line, evidence, references):
    cells = [c.strip() for c in line.split(" | ")]
    if len(cells) != 7:
        raise ValueError(f"expected 7 columns: {line[:80]}")
    file_name, rule_id, platforms, markers, required, artifacts, verification = cells
    verified_at, _, count_text = verification.partition(", ")
    rule = {"file": file_name, "id": rule_id, "schema_version": 1, "rule_version": 1,
            "platforms": values_of(platforms), "category": "development", "risk": "recoverable",
            "default_selected": False}
    match = keyed_values(markers, {"names": "file_names_any", "suffixes": "file_suffixes_any"}, "marker")
    if required != "—":
        match.update(keyed_values(required, {"all": "relative_paths_all", "any": "relative_paths_any"}, "required paths"))
    rule["match"] = {key: match[key] for key in ("file_names_any", "file_suffixes_any", "relative_paths_all",
                                                 "relative_paths_any") if key in match}
    rule["artifacts"] = []
    for item in split_top(artifacts, "; "):
        name, _, items = parse_call(item)
        if name == "descendant" and items and len(items) == 2:
            rule["artifacts"].append({"kind": "descendantDirectory", "name": items[0], "max_depth": int(items[1])})
        elif items is None:
            rule["artifacts"].append({"kind": "relativeDirectory", "path": item})
        else:
            raise ValueError(f"unknown artifact {item!r}")
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", verified_at):
        raise ValueError(f"bad verification column {verification!r}")
    check_references(reference_count(count_text, verification), references)
    if not references:
        raise ValueError("a project-artifact rule needs at least one documentation link")
    rule["verification"] = {"lifecycle": "verified", "evidence": references, "verified_at": verified_at,
                            "sentence": evidence}
    return rule


def parse_rule(platform, category, line, evidence, references):
    cells = [c.strip() for c in line.split(" | ")]
    if len(cells) != 7:
        raise ValueError(f"expected 7 columns: {line[:80]}")
    rule_id, selection, stopped, applicability, matcher_execution, root_text, verification = cells
    risk, default, recommended, version = [v.strip() for v in selection.split(" · ")]
    matcher_text, _, execution_text = matcher_execution.rpartition(" · ")
    execution_kind, _, close = execution_text.partition(", ")
    lifecycle, verified_at, count_text = [v.strip() for v in verification.split(", ")]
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
    rule["verification"] = {"lifecycle": lifecycle, "evidence": evidence, "verified_at": verified_at,
                            "verified_platform": platform}
    check_references(reference_count(count_text, verification), references)
    if references:
        rule["verification"]["references"] = references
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


def render_project(rule):
    lines = ["# Generated by scripts/generate_rules.py from scripts/rule_catalogue.txt; edit the table, not this file."]
    for key in ("id", "schema_version", "rule_version", "platforms", "category", "risk", "default_selected"):
        lines.append(f"{key} = {toml_value(rule[key])}")
    lines += ["", "[match]"]
    lines.extend(f"{k} = {toml_value(v)}" for k, v in rule["match"].items())
    for artifact in rule["artifacts"]:
        lines += ["", "[[artifacts]]"]
        lines.extend(f"{k} = {toml_value(v)}" for k, v in artifact.items())
    verification = rule["verification"]
    lines += ["", "[verification]", 'lifecycle = "verified"',
              # The file format has no field for the sentence; it stands beside the links it rests on.
              f"# {verification['sentence']}",
              f"evidence = {toml_value(verification['evidence'])}",
              f"verified_at = {toml_value(verification['verified_at'])}"]
    return "\n".join(lines) + "\n"


def entries(text):
    """(line number, section, rule line, evidence, references) for every rule of the table."""
    found, section = [], None
    for number, line in enumerate(text.splitlines(), start=1):
        if not line.strip() or line.startswith("#"):
            continue
        if line[0].isspace():
            key, _, value = line.strip().partition(":")
            if not found or key not in ("evidence", "references"):
                raise ValueError(f"{number}: unexpected indented line {line.strip()[:60]!r}")
            entry = found[-1]
            if key in entry[5]:
                raise ValueError(f"{number}: second {key} line for one rule")
            entry[5].add(key)
            if key == "evidence":
                entry[3] = value.strip()
            else:
                entry[4] = value.split()
            continue
        m = re.fullmatch(r"\[(\w+) (\w+)\]|\[(projects)\]", line)
        if m:
            section = (m.group(1), m.group(2)) if m.group(1) else (PROJECTS,)
            continue
        if section is None:
            raise ValueError(f"{number}: rule line before any section")
        found.append([number, section, line, "", [], set()])
    return [tuple(entry[:5]) for entry in found]


def read_table(text=None):
    """Every rule file the table describes, by its path under rules/. Exits on the first fault."""
    text = TABLE.read_text(encoding="utf-8") if text is None else text
    try:
        table = entries(text)
    except ValueError as error:
        sys.exit(f"{TABLE.name}:{error}")
    files, sentences = {}, {}
    for number, section, line, evidence, references in table:
        try:
            check_evidence(evidence)
            if section == (PROJECTS,):
                rule = project_rule(line, evidence, references)
                path, content = f"{PROJECTS}/{rule['file']}", render_project(rule)
            else:
                rule = parse_rule(*section, line, evidence, references)
                path, content = f"{rule['platform']}/{rule['category']}/{rule['id']}.toml", render(rule)
            if evidence in sentences:
                raise ValueError(f"shares its evidence sentence with the rule on line {sentences[evidence]}")
            sentences[evidence] = number
            if path in files:
                raise ValueError(f"describes {path} a second time")
        except (ValueError, KeyError, TypeError) as error:
            sys.exit(f"{TABLE.name}:{number}: {error}")
        files[path] = content
    return files


def main():
    check = "--check" in sys.argv[1:]
    files = read_table()
    existing = {str(p.relative_to(RULES)): p for folder in (*PLATFORMS, PROJECTS) for p in (RULES / folder).rglob("*.toml")}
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
