# Shared set-up for the project's scripts: finds a Python, makes a virtual
# environment for it under .venv/, and builds and installs kelvo into it.
# Source this file; it defines functions and changes nothing by itself.

KELVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

log() { printf '==> %s\n' "$*" >&2; }

# Prints the path of a python3.X interpreter: on PATH, or under pyenv's versions.
find_python() {
    local version="$1" candidate
    for candidate in "$(command -v "python$version" 2>/dev/null || true)" \
                     "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import sys' 2>/dev/null; then
            printf '%s\n' "$candidate"
            return 0
        fi
    done
    log "Python $version not found (looked on PATH and under pyenv's versions)"
    return 1
}

# ensure_installed COMMAND: installs Debian's package of that name when the machine
# has no such command.
ensure_installed() {
    if ! command -v "$1" >/dev/null 2>&1; then
        log "installing $1"
        apt-get update -qq && apt-get install -y -qq "$1" >/dev/null
    fi
}

ensure_compiler() { ensure_installed g++; }

# make_venv NAME VERSION: prints the path of a ready virtual environment.
make_venv() {
    local name="$1" version="$2" python venv="$KELVO_ROOT/.venv/$1"
    if [ ! -x "$venv/bin/python" ]; then
        python="$(find_python "$version")" || return 1
        log "creating $venv with $python"
        "$python" -m venv "$venv" >&2
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    # The build backend and tools (the build runs without isolation).
    "$venv/bin/python" -m pip install -q scikit-build-core cmake ninja >&2
    printf '%s\n' "$venv"
}

# install_test_tools VENV: what the tests need, as pyproject's test extra lists it:
# basedpyright is pyright with its own Node.js, so it needs no npm; the Prometheus
# client's parser reads the metrics kelvo writes; trove-classifiers is the list of
# classifiers a package index accepts.
install_test_tools() {
    "$1/bin/python" -m pip install -q pytest hypothesis mypy basedpyright prometheus-client \
        trove-classifiers >&2
}

# What an installed kelvo is built from, below the project's root: a change to any of
# them makes the build in a virtual environment out of date.
KELVO_BUILD_INPUTS=(src python man CMakeLists.txt pyproject.toml)

# The file that lists the inputs of the last successful build into VENV, written when
# that build started.
build_stamp() { printf '%s/.kelvo-build-stamp\n' "$1"; }

# The input files, one a line, in a fixed order (Python's caches left out).
list_build_inputs() {
    (cd "$KELVO_ROOT" && find "${KELVO_BUILD_INPUTS[@]}" -name __pycache__ -prune \
        -o -type f -print 2>/dev/null | LC_ALL=C sort) || true
}

# needs_build VENV: true when VENV has no kelvo command or no build stamp, or when an
# input changed since its last build started (an edit, a pull, a checkout): a file is
# newer than the stamp, or one was added, removed or renamed.
needs_build() {
    local venv="$1" stamp changed
    stamp="$(build_stamp "$venv")"
    if [ ! -x "$venv/bin/kelvo" ] || [ ! -f "$stamp" ]; then
        return 0
    fi
    if [ "$(list_build_inputs)" != "$(cat "$stamp")" ]; then
        return 0
    fi
    changed="$(cd "$KELVO_ROOT" && find "${KELVO_BUILD_INPUTS[@]}" -name __pycache__ -prune \
        -o -type f -newer "$stamp" -print -quit 2>/dev/null || true)"
    [ -n "$changed" ]
}

# install_kelvo VENV [extra pip -C options...]: builds and installs the project, and
# stamps VENV with its inputs when the build succeeds (the stamp is written before the
# build, so that a file changed during the build is newer than it).
install_kelvo() {
    local venv="$1" stamp
    shift
    stamp="$(build_stamp "$venv")"
    log "building kelvo into $venv"
    list_build_inputs >"$stamp.new"
    "$venv/bin/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps \
        -C "build-dir=$KELVO_ROOT/build/$(basename "$venv")" "$@" "$KELVO_ROOT" >&2 &&
        mv "$stamp.new" "$stamp"
}
