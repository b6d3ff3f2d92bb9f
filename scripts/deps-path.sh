#!/usr/bin/env bash
# Makes the folder given as the argument hold a link to every program that a plain Debian 12
# with the packages of scripts/debian-packages has, and nothing else: the programs of the base
# system (the packages of priority "required", apt, and what they need), of the listed packages
# and of every package these depend on. The test run uses that folder as its search path, so a
# test or script that calls a program deps.sh does not install fails here as it would on a fresh
# machine ("sqlite3: command not found"), not only there. The project's own Node.js comes first
# on the path anyway (scripts/node-path.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: deps-path.sh FOLDER}
mkdir -p "$(dirname "$out")"

mapfile -t listed < <(sed -e 's/#.*//' scripts/debian-packages | tr -s ' \t' '\n' | sed '/^$/d')

# The installed packages and what they need: the closure of the roots over Depends and
# Pre-Depends, taking every installed alternative and every installed provider of a virtual name
# (apt installs without recommends, as deps.sh does).
dpkg-query -W -f='${db:Status-Abbrev}\t${binary:Package}\t${Package}\t${Priority}\t${Provides}\t${Depends}, ${Pre-Depends}\n' |
  awk -F'\t' -v listed="${listed[*]} apt" '
    function strip(n) { sub(/^[ \t]+/, "", n); sub(/[ \t(:].*$/, "", n); return n }
    $1 ~ /^ii/ {
      name = $3; list[name] = $2; deps[name] = $6; installed[name] = 1
      if ($4 == "required") root[name] = 1
      n = split($5, prov, ",")
      for (i = 1; i <= n; i++) { v = strip(prov[i]); if (v != "") providers[v] = providers[v] " " name }
    }
    END {
      n = split(listed, want, " ")
      for (i = 1; i <= n; i++) root[want[i]] = 1
      for (r in root) if (r in installed) queue[++tail] = r; else if (r in providers) queue[++tail] = r
      for (head = 1; head <= tail; head++) {
        p = queue[head]
        if (p in seen) continue
        seen[p] = 1
        if (p in list) print list[p]
        if (p in providers) { m = split(providers[p], pp, " "); for (j = 1; j <= m; j++) queue[++tail] = pp[j] }
        if (!(p in deps)) continue
        g = split(deps[p], groups, ",")
        for (j = 1; j <= g; j++) {
          a = split(groups[j], alts, "|")
          for (k = 1; k <= a; k++) { d = strip(alts[k]); if (d != "" && ((d in installed) || (d in providers))) queue[++tail] = d }
        }
      }
    }' >"$out.packages"

# Their programs, by real path; then every name on the standard search path whose real file is
# one of them (which keeps the names that the alternatives system links, such as awk or c++).
# Perl is part of every Debian base system.
rm -rf "$out"
mkdir -p "$out"
perl -MCwd=abs_path -e '
  my ($out, $packages) = @ARGV;
  my %program;
  open(my $p, "<", $packages) or die "$packages: $!";
  while (my $pkg = <$p>) {
    chomp $pkg;
    (my $plain = $pkg) =~ s/:.*//;
    my ($list) = grep { -f } ("/var/lib/dpkg/info/$pkg.list", "/var/lib/dpkg/info/$plain.list");
    next unless $list;
    open(my $l, "<", $list) or die "$list: $!";
    while (<$l>) {
      chomp;
      next unless m{^/(usr/)?s?bin/[^/]+$};
      my $real = abs_path($_);
      $program{$real} = 1 if defined $real && -e $real;
    }
  }
  for my $dir ("/usr/sbin", "/usr/bin", "/sbin", "/bin") {
    opendir(my $d, $dir) or next;
    for my $name (sort readdir $d) {
      next if $name =~ /^\.\.?$/ || -e "$out/$name" || -l "$out/$name";
      my $real = abs_path("$dir/$name");
      next unless defined $real && $program{$real};
      symlink("$dir/$name", "$out/$name") or die "$out/$name: $!";
    }
  }' "$out" "$out.packages"
rm -f "$out.packages"
