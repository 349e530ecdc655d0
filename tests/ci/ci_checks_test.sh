#!/usr/bin/env bash
# The format check of CI in a scratch repository with the project's scripts and style: which commit
# it compares with, and that it fails on unformatted changed lines only.
#
#   ci_checks_test.sh SOURCE_DIR base|format
set -euo pipefail
root="$1" what="$2"
scratch="$(mktemp -d /tmp/zrl-ci-test.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@localhost GIT_COMMITTER_NAME=test \
    GIT_COMMITTER_EMAIL=test@localhost GIT_CONFIG_NOSYSTEM=1 HOME="$scratch"
unset ZRL_CI_BASE

# origin: main with two commits; the checkout under test is a clone of it.
git init -q -b main "$scratch/origin"
cd "$scratch/origin"
mkdir scripts
cp "$root/scripts/ci-base" "$root/scripts/check-format" scripts/
cp "$root/.clang-format" .
printf 'int one()\n{\n    return 1;\n}\n' >a.cpp
git add -A && git commit -qm first
printf 'int two()\n{\n    return 2;\n}\n' >b.cpp
git add -A && git commit -qm second
git clone -q "$scratch/origin" "$scratch/clone"
cd "$scratch/clone"
rev() { git rev-parse "$1"; }

case "$what" in
base)
    first="$(rev HEAD~1)"
    # A side branch merged into main: main's last commit is the merge.
    git checkout -qb side HEAD~1
    printf 'int three()\n{\n    return 3;\n}\n' >c.cpp
    git add -A && git commit -qm side
    git checkout -q main
    git merge -q --no-ff -m merge side
    merge_parent="$(rev HEAD^1)"
    git update-ref refs/remotes/origin/main HEAD # as a fetch of main would
    # A branch off main with two commits of its own.
    git checkout -qb topic
    echo '// more' >>a.cpp && git commit -qam topic1
    echo '// more' >>b.cpp && git commit -qam topic2
    on_main="$(rev origin/main)"

    # checkout | ZRL_CI_BASE | expected base
    cases=(
        "main||$merge_parent"
        "topic||$on_main"
        "topic|$first|$first"
        "main|$first|$first"
        "origin/main~1||$first"
    )
    for case in "${cases[@]}"; do
        IFS='|' read -r checkout base expected <<<"$case"
        git checkout -q --detach "$checkout"
        got="$(ZRL_CI_BASE="$base" scripts/ci-base)"
        [[ "$got" == "$(rev "$expected")" ]] || fail "$case: the base was $got"
    done
    # The first commit is compared with the empty tree; a base that names nothing is an error.
    git checkout -q --detach "$(git rev-list --max-parents=0 HEAD)"
    git update-ref -d refs/remotes/origin/main
    [[ "$(scripts/ci-base)" == "$(git hash-object -t tree /dev/null)" ]] || fail "the first commit's base"
    ! ZRL_CI_BASE=nothing scripts/ci-base 2>/dev/null || fail "ZRL_CI_BASE=nothing was taken"
    ;;
format)
    git checkout -qb topic
    # Formatted changes pass, in the working tree and committed.
    printf 'int four()\n{\n    return 4;\n}\n' >>a.cpp
    scripts/check-format >/dev/null || fail "a formatted change failed"
    git commit -qam formatted
    scripts/check-format >/dev/null || fail "a formatted commit failed"
    # An unformatted line fails and shows how it should read, committed or not, in a new file too.
    printf 'int  five( ){return 5;}\n' >>b.cpp
    ! out="$(scripts/check-format 2>&1)" || fail "an unformatted change passed"
    [[ "$out" == *"+int five()"* ]] || fail "the check did not show the formatted line: $out"
    git commit -qam unformatted
    ! scripts/check-format >/dev/null 2>&1 || fail "an unformatted commit passed"
    git reset -q --hard HEAD~1
    printf 'int  six( ){return 6;}\n' >d.cpp
    git add d.cpp
    ! scripts/check-format >/dev/null 2>&1 || fail "an unformatted new file passed"
    # --fix formats the changed lines, after which the check passes.
    scripts/check-format --fix >/dev/null
    scripts/check-format >/dev/null || fail "the check failed after --fix"
    grep -qx 'int six()' d.cpp || fail "--fix did not format d.cpp"
    ;;
*)
    fail "unknown case $what"
    ;;
esac
