#!/usr/bin/env python3
"""Measures verdicts per detection profile on real benign packages and on
labelled examples. Prints, per profile: the share of benign packages BLOCKED
and WARNING, the share of malicious examples BLOCKED and WARNING (overall and
averaged per technique), the benign look-alikes' verdicts, and the time."""
import argparse, collections, concurrent.futures, json, os, subprocess, sys, time


def packages(node_modules):
    """Every installed package directory under a node_modules tree."""
    out = []
    for dirpath, dirnames, filenames in os.walk(node_modules):
        base = os.path.basename(dirpath)
        parent = os.path.basename(os.path.dirname(dirpath))
        is_pkg = 'package.json' in filenames and (
            parent == 'node_modules' or (parent.startswith('@') and
                                         os.path.basename(os.path.dirname(os.path.dirname(dirpath))) == 'node_modules'))
        if is_pkg and not base.startswith('.'):
            out.append(dirpath)
        dirnames[:] = [d for d in dirnames if d != '.bin' and not d.startswith('.')]
    return sorted(out)


def scan(binary, profile, path):
    r = subprocess.run([binary, 'scan', '-profile', profile, '-workers', '1', path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return 'ERROR', []
    rep = json.loads(r.stdout)
    return rep['status'], [s['rule'] for s in rep['signals'] or []]


def scan_all(binary, profile, paths, jobs):
    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        return list(ex.map(lambda p: scan(binary, profile, p), paths))


def audit(binary, profile, node_modules):
    """One audit run over the tree, when the binary has the command."""
    r = subprocess.run([binary, 'audit', '-profile', profile, '-format', 'json', node_modules],
                       capture_output=True, text=True)
    if r.returncode not in (0, 1) or not r.stdout.strip().startswith(('{', '[')):
        return None
    return r.stdout


def pct(n, d):
    return f'{100.0 * n / d:5.1f}%' if d else '   n/a'


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('--binary', default=os.path.join(here, '..', 'build', 'quenlatch'))
    ap.add_argument('--benign', required=True, help='a node_modules directory')
    ap.add_argument('--labelled', required=True)
    ap.add_argument('--profiles', default='standard,precise')
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--show', action='store_true', help='list benign packages that are not SAFE')
    a = ap.parse_args()

    pkgs = packages(a.benign)
    manifest = json.load(open(os.path.join(a.labelled, 'manifest.json')))['examples']
    for profile in a.profiles.split(','):
        t0 = time.monotonic()
        verdicts = scan_all(a.binary, profile, pkgs, a.jobs)
        benign_time = time.monotonic() - t0
        counts = collections.Counter(v for v, _ in verdicts)
        n = len(pkgs)
        print(f'== profile {profile}')
        print(f'benign packages: {n}  BLOCKED {pct(counts["BLOCKED"], n)}  WARNING {pct(counts["WARNING"], n)}'
              f'  errors {counts["ERROR"]}  time {benign_time:.1f}s')
        if a.show:
            for p, (v, rules) in zip(pkgs, verdicts):
                if v != 'SAFE':
                    print(f'  {v:8} {os.path.relpath(p, a.benign)}  {",".join(rules)}')
        lab = scan_all(a.binary, profile, [os.path.join(a.labelled, e['dir']) for e in manifest], a.jobs)
        mal = [(e, v) for e, (v, _) in zip(manifest, lab) if e['label'] == 'malicious']
        ben = [(e, v) for e, (v, _) in zip(manifest, lab) if e['label'] != 'malicious']
        mb = sum(v == 'BLOCKED' for _, v in mal)
        mw = sum(v == 'WARNING' for _, v in mal)
        tech = collections.defaultdict(list)
        for e, v in mal:
            tech[e['technique']].append(v)
        avg_b = sum(sum(v == 'BLOCKED' for v in vs) / len(vs) for vs in tech.values()) / len(tech)
        avg_w = sum(sum(v == 'WARNING' for v in vs) / len(vs) for vs in tech.values()) / len(tech)
        print(f'malicious examples: {len(mal)}  BLOCKED {pct(mb, len(mal))}  WARNING {pct(mw, len(mal))}')
        print(f'  averaged over {len(tech)} techniques: BLOCKED {100 * avg_b:5.1f}%  WARNING {100 * avg_w:5.1f}%')
        for t, vs in sorted(tech.items()):
            print(f'    {t:45} {sum(v == "BLOCKED" for v in vs)}/{len(vs)} blocked, '
                  f'{sum(v == "WARNING" for v in vs)} warning')
        lc = collections.Counter(v for _, v in ben)
        print(f'look-alikes: {len(ben)}  SAFE {lc["SAFE"]}  WARNING {lc["WARNING"]}  BLOCKED {lc["BLOCKED"]}')
        for e, v in ben:
            if v != 'SAFE':
                print(f'    {e["id"]} ({e["technique"]}): {v}')
        sys.stdout.flush()


if __name__ == '__main__':
    main()
