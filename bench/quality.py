#!/usr/bin/env python3
"""Measures verdicts per detection profile on real benign packages and on
labelled examples: `quenlatch audit -profile P` over the installed benign tree,
`quenlatch scan -profile P` on each labelled example. Prints, per profile: the
share of benign packages BLOCKED and WARNING, the share of malicious examples
BLOCKED and WARNING (overall and averaged per technique), the benign
look-alikes' verdicts, and the audit's time, then each profile's time as a
ratio to the standard profile's, measured in the same run."""
import argparse, collections, concurrent.futures, json, os, resource, subprocess, sys, time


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


def audit(binary, profile, project):
    """One audit run over the installed tree: (path, status, rules) per package."""
    r = subprocess.run([binary, 'audit', '-profile', profile, '-format', 'json', project],
                       capture_output=True, text=True)
    try:
        out = json.loads(r.stdout)
    except ValueError:
        sys.exit(f'audit -profile {profile} failed ({r.returncode}): {r.stderr.strip()}')
    return [(p['path'], p['report']['status'], [s['rule'] for s in p['report']['signals'] or []])
            for p in out['packages']]


def child_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def pct(n, d):
    return f'{100.0 * n / d:5.1f}%' if d else '   n/a'


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('--binary', default=os.path.join(here, '..', 'build', 'quenlatch'))
    ap.add_argument('--benign', required=True, help='a project directory with the packages installed')
    ap.add_argument('--labelled', required=True)
    ap.add_argument('--profiles', default='standard,precise')
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--show', action='store_true', help='list benign packages that are not SAFE')
    a = ap.parse_args()

    manifest = json.load(open(os.path.join(a.labelled, 'manifest.json')))['examples']
    times = {}
    for profile in a.profiles.split(','):
        t0, c0 = time.monotonic(), child_cpu()
        verdicts = audit(a.binary, profile, a.benign)
        benign_time, benign_cpu = time.monotonic() - t0, child_cpu() - c0
        times[profile] = (benign_time, benign_cpu)
        counts = collections.Counter(v for _, v, _ in verdicts)
        n = len(verdicts)
        print(f'== profile {profile}')
        print(f'benign packages: {n}  BLOCKED {pct(counts["BLOCKED"], n)}  WARNING {pct(counts["WARNING"], n)}'
              f'  time {benign_time:.1f}s (CPU {benign_cpu:.1f}s)')
        if a.show:
            for path, v, rules in verdicts:
                if v != 'SAFE':
                    print(f'  {v:8} {path}  {",".join(rules)}')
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
    if 'standard' in times and len(times) > 1:
        ref_wall, ref_cpu = times['standard']
        for profile, (wall, cpu) in times.items():
            if profile != 'standard':
                print(f'time {profile}/standard on the benign tree: {wall / ref_wall:.2f}x wall, '
                      f'{cpu / ref_cpu:.2f}x CPU')


if __name__ == '__main__':
    main()
