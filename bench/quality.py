#!/usr/bin/env python3
"""Measures verdicts per detection profile on real benign packages and on
malicious ones: `quenlatch audit -profile P` over the installed benign tree,
`quenlatch scan -profile P` on each labelled example, each real malicious
package and each package whose install scripts legitimately download, build
or run programs. Prints, per profile: the share of each set BLOCKED and
WARNING (labelled examples also averaged per technique), the blocked benign
packages with the sentences that blocked them, and the audit's time, then
each profile's time as a ratio to the standard profile's, measured in the
same run.

The malicious set is an encrypted archive of real malware. It is unpacked
into a fresh temporary directory under /tmp, only read by the scanner, and
deleted when the run ends; nothing in it is ever run."""
import argparse, collections, concurrent.futures, json, os, resource, shutil, signal, subprocess, sys, tempfile, time
import zipfile


def scan(binary, profile, path):
    """(status, [(rule, message)]) of one scan."""
    r = subprocess.run([binary, 'scan', '-profile', profile, '-workers', '1', '-format', 'json', path],
                       capture_output=True, text=True)
    if r.returncode not in (0, 3):
        return 'ERROR', [('error', r.stderr.strip()[:200])]
    rep = json.loads(r.stdout)
    return rep['status'], [(s['rule'], s.get('message', '')) for s in rep['signals'] or []]


def scan_all(binary, profile, paths, jobs):
    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        return list(ex.map(lambda p: scan(binary, profile, p), paths))


def audit(binary, profile, project):
    """One audit run over the installed tree: (path, status, [(rule, message)]) per package."""
    r = subprocess.run([binary, 'audit', '-profile', profile, '-format', 'json', project],
                       capture_output=True, text=True)
    try:
        out = json.loads(r.stdout)
    except ValueError:
        sys.exit(f'audit -profile {profile} failed ({r.returncode}): {r.stderr.strip()}')
    return [(p['path'], p['report']['status'],
             [(s['rule'], s.get('message', '')) for s in p['report']['signals'] or []])
            for p in out['packages']]


def child_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def pct(n, d):
    return f'{100.0 * n / d:5.1f}%' if d else '   n/a'


def shares(name, statuses):
    c = collections.Counter(statuses)
    n = len(statuses)
    return (f'{name}: {n}  BLOCKED {pct(c["BLOCKED"], n)}  WARNING {pct(c["WARNING"], n)}'
            f'  WARNING or worse {pct(c["BLOCKED"] + c["WARNING"], n)}')


def sentences(signals, blocked_only=True):
    return '; '.join(f'{rule}: {msg}' for rule, msg in signals) or '-'


def unpack_malicious(directory):
    """Unpacks samples.zip into a new directory under /tmp; returns it and the manifest's samples."""
    samples = json.load(open(os.path.join(directory, 'manifest.json')))['samples']
    tmp = tempfile.mkdtemp(prefix='quenlatch-malicious-', dir='/tmp')
    with zipfile.ZipFile(os.path.join(directory, 'samples.zip')) as z:
        z.setpassword(b'infected')
        z.extractall(tmp)
    return tmp, samples


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('--binary', default=os.path.join(here, '..', 'build', 'quenlatch'))
    ap.add_argument('--benign', required=True, help='a project directory with the packages installed')
    ap.add_argument('--labelled', required=True)
    ap.add_argument('--malicious', help='the directory of samples.zip and manifest.json')
    ap.add_argument('--benign-install', help='one unpacked package per directory, and versions.txt')
    ap.add_argument('--profiles', default='standard,precise')
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--show', action='store_true', help='also list benign packages that are WARNING')
    ap.add_argument('--sentences', type=int, default=30,
                    help='list the sentences of the first N blocked malicious packages')
    ap.add_argument('--missed', action='store_true', help='list malicious packages not BLOCKED')
    a = ap.parse_args()
    # Stopped from outside, the run still deletes the unpacked samples.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    manifest = json.load(open(os.path.join(a.labelled, 'manifest.json')))['examples']
    mal_dir, mal = (None, [])
    if a.malicious:
        mal_dir, mal = unpack_malicious(a.malicious)
    install = []
    if a.benign_install:
        install = sorted(d for d in os.listdir(a.benign_install)
                         if os.path.isdir(os.path.join(a.benign_install, d)))
        versions = os.path.join(a.benign_install, 'versions.txt')
        if os.path.exists(versions):
            print(f'benign-install versions ({versions}):')
            print('  ' + ' '.join(l.strip() for l in open(versions) if l.strip()))
    times = {}
    try:
        for profile in a.profiles.split(','):
            t0, c0 = time.monotonic(), child_cpu()
            verdicts = audit(a.binary, profile, a.benign)
            benign_time, benign_cpu = time.monotonic() - t0, child_cpu() - c0
            times[profile] = (benign_time, benign_cpu)
            print(f'== profile {profile}')
            print(shares('benign tree', [v for _, v, _ in verdicts]) +
                  f'  time {benign_time:.1f}s (CPU {benign_cpu:.1f}s)')
            for path, v, sig in verdicts:
                if v == 'BLOCKED' or (a.show and v != 'SAFE'):
                    print(f'  {v:8} {path}  {sentences(sig)}')
            if install:
                res = scan_all(a.binary, profile, [os.path.join(a.benign_install, d) for d in install], a.jobs)
                print(shares('benign-install', [v for v, _ in res]))
                for d, (v, sig) in zip(install, res):
                    if v == 'BLOCKED' or (a.show and v != 'SAFE'):
                        print(f'  {v:8} {d}  {sentences(sig)}')
            if mal:
                res = scan_all(a.binary, profile, [os.path.join(mal_dir, 'samples', s['id']) for s in mal], a.jobs)
                print(shares('malicious', [v for v, _ in res]))
                for shape in ('full', 'files-only'):
                    print('  ' + shares(shape, [v for s, (v, _) in zip(mal, res) if s['shape'] == shape]))
                shown = 0
                for s, (v, sig) in zip(mal, res):
                    if v == 'BLOCKED' and shown < a.sentences:
                        shown += 1
                        print(f'  BLOCKED  {s["id"]}  {sentences(sig)}')
                if a.missed:
                    for s, (v, sig) in zip(mal, res):
                        if v != 'BLOCKED':
                            print(f'  {v:8} {s["id"]} ({s["shape"]})  {sentences(sig)}')
            lab = scan_all(a.binary, profile, [os.path.join(a.labelled, e['dir']) for e in manifest], a.jobs)
            lmal = [(e, v) for e, (v, _) in zip(manifest, lab) if e['label'] == 'malicious']
            lben = [(e, v) for e, (v, _) in zip(manifest, lab) if e['label'] != 'malicious']
            print(shares('labelled malicious', [v for _, v in lmal]))
            tech = collections.defaultdict(list)
            for e, v in lmal:
                tech[e['technique']].append(v)
            avg_b = sum(sum(v == 'BLOCKED' for v in vs) / len(vs) for vs in tech.values()) / len(tech)
            avg_w = sum(sum(v == 'WARNING' for v in vs) / len(vs) for vs in tech.values()) / len(tech)
            print(f'  averaged over {len(tech)} techniques: BLOCKED {100 * avg_b:5.1f}%  WARNING {100 * avg_w:5.1f}%')
            for t, vs in sorted(tech.items()):
                print(f'    {t:45} {sum(v == "BLOCKED" for v in vs)}/{len(vs)} blocked, '
                      f'{sum(v == "WARNING" for v in vs)} warning')
            lc = collections.Counter(v for _, v in lben)
            print(f'look-alikes: {len(lben)}  SAFE {lc["SAFE"]}  WARNING {lc["WARNING"]}  BLOCKED {lc["BLOCKED"]}')
            for e, v in lben:
                if v != 'SAFE':
                    print(f'    {e["id"]} ({e["technique"]}): {v}')
            sys.stdout.flush()
    finally:
        if mal_dir:
            shutil.rmtree(mal_dir, ignore_errors=True)
    if 'standard' in times and len(times) > 1:
        ref_wall, ref_cpu = times['standard']
        for profile, (wall, cpu) in times.items():
            if profile != 'standard':
                print(f'time {profile}/standard on the benign tree: {wall / ref_wall:.2f}x wall, '
                      f'{cpu / ref_cpu:.2f}x CPU')


if __name__ == '__main__':
    main()
