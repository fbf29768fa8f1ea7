"""The rule table's own checks: scripts/generate_rules.py refuses a rule whose evidence or
documentation addresses are missing, generic, shared, miscounted or point at no host.

Run directly (CTest does): exits 0 when every case holds.
"""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import generate_rules  # noqa: E402

RULE = ("dev.npm-cache | recoverable · no · (default) · 1 | — | anyRootExists | all · deleteMatchingContents | "
        "${local_app_data}/npm-cache | verified, 2026-07-18, {count} ref.")
PROJECT = "node.toml | project.node-build-artifacts | macos; windows | names[package.json] | — | node_modules | 2026-07-31, {count} ref."
SENTENCE = "npm keeps downloaded package tarballs here; npm fetches them again when needed."


def table(references=("https://docs.npmjs.com/cli/v10/commands/npm-cache",), evidence=SENTENCE, count=None, extra=""):
    count = len(references) if count is None else count
    lines = ["[windows development]", RULE.replace("{count}", str(count))]
    if evidence is not None:
        lines.append(f"  evidence: {evidence}")
    if references:
        lines.append("  references: " + " ".join(references))
    return "\n".join(lines) + "\n" + extra


def refusal(text):
    try:
        generate_rules.read_table(text)
    except SystemExit as stop:
        return str(stop.code)
    return ""


class RuleTable(unittest.TestCase):
    def test_the_checked_in_table_reads(self):
        files = generate_rules.read_table()
        self.assertEqual(len(files), 236)
        self.assertEqual(sum(path.startswith("projects/") for path in files), 31)

    def test_a_sound_rule_reads_with_its_sentence_and_addresses(self):
        files = generate_rules.read_table(table())
        text = files["windows/development/dev.npm-cache.toml"]
        self.assertIn(f'evidence = "{SENTENCE}"', text)
        self.assertIn('references = ["https://docs.npmjs.com/cli/v10/commands/npm-cache"]', text)
        self.assertNotIn("references", generate_rules.read_table(table(references=()))["windows/development/dev.npm-cache.toml"])

    def test_addresses_without_a_host_or_https_are_refused(self):
        cases = {
            "https://": "has no host name",
            "https:///x": "has no host name",
            "https://?q=1": "has no host name",
            "https://:443/": "has no host name",
            "https://example/": "has no host name",
            "https://example..org/": "has no host name",
            "https://-x.example.org/": "has no host name",
            "https://user@example.org/": "has no host name",
            "https://example.org:99999/": "has no host name",
            "http://example.org/": "does not begin with https://",
            "ftp://example.org/": "does not begin with https://",
            "HTTPS://example.org/": "does not begin with https://",
            "https://example.org/\x7f": "holds white space or a control character",
        }
        for address, reason in cases.items():
            with self.subTest(address=address):
                message = refusal(table(references=(address,)))
                self.assertIn(":2: ", message)  # the rule's line in the table
                self.assertIn(f"reference {address!r} {reason}", message)
        for address in ("https://example.org", "https://docs.example.org:8443/a?b#c", "https://xn--bcher-kva.example/"):
            with self.subTest(address=address):
                self.assertEqual(refusal(table(references=(address,))), "")

    def test_the_reference_list_must_match_the_count_and_hold_no_repeat(self):
        self.assertIn("lists 1 references where the line counts 2", refusal(table(count=2)))
        self.assertIn("lists 0 references where the line counts 1", refusal(table(references=(), count=1)))
        self.assertIn("is listed twice", refusal(table(references=("https://example.org/a", "https://EXAMPLE.org/a"))))
        nine = tuple(f"https://example.org/{i}" for i in range(9))
        self.assertIn("a rule may cite at most 8", refusal(table(references=nine)))

    def test_evidence_must_be_present_specific_short_and_unshared(self):
        self.assertIn("has no evidence sentence", refusal(table(evidence=None)))
        self.assertIn("generic template", refusal(table(evidence="The locations of this rule (npm cache) hold data.")))
        self.assertIn("longer than 256 bytes", refusal(table(evidence="x" * 257)))
        self.assertEqual(refusal(table(evidence="x" * 256)), "")
        twin = "[macos development]\n" + RULE.replace("{count}", "0").replace("${local_app_data}/npm-cache", "${home}/.npm") + \
            f"\n  evidence: {SENTENCE}\n"
        self.assertIn("shares its evidence sentence with the rule on line 2", refusal(table(extra=twin)))

    def test_indented_lines_belong_to_a_rule(self):
        self.assertIn("unexpected indented line", refusal("  evidence: orphan\n"))
        self.assertIn("unexpected indented line", refusal(table(extra="  note: something\n")))
        self.assertIn("second evidence line", refusal(table(extra="  evidence: again\n")))

    def test_project_rules_need_a_documentation_link_with_a_host(self):
        def project(references):
            line = PROJECT.replace("{count}", str(len(references)))
            refs = f"\n  references: {' '.join(references)}" if references else ""
            return f"[projects]\n{line}\n  evidence: node_modules is installed again from the lockfile.{refs}\n"
        files = generate_rules.read_table(project(("https://docs.npmjs.com/cli/v10/configuring-npm/folders",)))
        text = files["projects/node.toml"]
        self.assertIn("# node_modules is installed again from the lockfile.\nevidence = [", text)
        self.assertIn("needs at least one documentation link", refusal(project(())))
        self.assertIn("reference 'https://' has no host name", refusal(project(("https://",))))


if __name__ == "__main__":
    unittest.main()
