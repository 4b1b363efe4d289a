"""benchmark/run.sh as a user meets it beside its README: the parts it refuses a wrong name with are the
parts the README describes, and every knob it reads is one the README names."""
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(ROOT, "benchmark", "run.sh")


def readme():
    with open(os.path.join(ROOT, "benchmark", "README.md"), encoding="utf-8") as text:
        return text.read()


def parts_run_sh_knows():
    refused = subprocess.run(["bash", RUN, "--parts", "no_such_part"], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2, refused.stderr
    listed = re.fullmatch(r"run\.sh: no part 'no_such_part'; the parts: ([a-z, ]+)\n", refused.stderr)
    assert listed, refused.stderr
    return listed.group(1).split(", ")


def test_every_part_has_its_section_in_the_readme():
    measured = readme().split("\n## What is measured\n", 1)[1].split("\n## ", 1)[0]
    sections = re.findall(r"^### (\S+)$", measured, re.M)  # a heading with more words is a program run on its own
    parts = parts_run_sh_knows()
    assert {"node", "calibrate", "registration", "search"} <= set(parts)
    assert sorted(sections) == sorted(parts)


def test_every_knob_run_sh_reads_is_named_in_the_readme():
    with open(RUN, encoding="utf-8") as script:
        knobs = set(re.findall(r"\$\{(OSTREL_BENCH_\w+)", script.read()))
    assert {"OSTREL_BENCH_PARTS", "OSTREL_BENCH_SIZES"} <= knobs
    assert sorted(knob for knob in knobs if "`%s`" % knob not in readme()) == []
