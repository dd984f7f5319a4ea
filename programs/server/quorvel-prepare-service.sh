#!/bin/sh
# quorvel-prepare-service: prepares what the QuorvelServer service runs with.
# The one description of that preparation: `cmake --install` runs it
# (programs/server/InstallService.cmake), the controller's "Install Service"
# runs it through the systemd back-end (platform/servicecontrolsystemd.cpp),
# and the README's install section runs it or, without it, lists the same
# commands by hand. Run as root; it is installed beside the server program.
#
#   quorvel-prepare-service [--root DIR] [--account NAME] [--group GROUP]
#                           [--no-account] [--key PATH] [--data PATH]
#
# An empty --key or --data leaves that part alone.
# 1. The system group and the user NAME (default quorvel) are each made when
#    missing (or the script fails naming them), unless --no-account (then a
#    missing group leaves the files' group as it is). --group gives the
#    files another group (a name or a number).
# 2. The data folder (default DIR/var/lib/QuorvelServer) is made, given to
#    root and the group, mode 02770: the service and the administrators in
#    the group read and write it, and what is made in it keeps the group.
# 3. The key folder (the key's folder, default DIR/etc/QuorvelServer) is
#    made, root and the group, 0750; the machine key in it (default
#    machine.key) is made from 32 random bytes when missing, never over a key
#    that appeared meanwhile, then root and the group, 0640.
# The service account writes the data folder: a link at the data folder, the
# key's folder or the key is refused and named, never followed; so is a
# folder on the way to either that an account other than root (or the one
# running this) owns or may write, since it could swap a name meanwhile. A key that
# is not 32 bytes is refused with its path and size, and left as it is.
# A failure ends the script with a message naming the path, exit status 1.
set -eu

root=
account=quorvel
group=
make_account=yes
key=
data=
key_given=no
data_given=no
while [ $# -gt 0 ]; do
    case "$1" in
    --root) root=$2; shift 2 ;;
    --account) account=$2; shift 2 ;;
    --group) group=$2; shift 2 ;;
    --no-account) make_account=no; shift ;;
    --key) key=$2; key_given=yes; shift 2 ;;
    --data) data=$2; data_given=yes; shift 2 ;;
    *) echo "quorvel-prepare-service: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$data" ] || [ "$data_given" = yes ] || data=$root/var/lib/QuorvelServer
[ -n "$key" ] || [ "$key_given" = yes ] || key=$root/etc/QuorvelServer/machine.key

fail() {
    echo "quorvel-prepare-service: $*" >&2
    exit 1
}

case "$account" in
'' | *[!a-z0-9_-]*) fail "the service account name $account is not a plain name" ;;
esac

if [ "$make_account" = yes ]; then
    # Each is made when missing: a group made first (to let the
    # administrators join it), or left by a removed user, gets its user.
    if ! getent group "$account" >/dev/null; then
        echo "Creating the system group $account"
        groupadd --system "$account" || fail "could not create the group $account"
    fi
    if ! getent passwd "$account" >/dev/null; then
        echo "Creating the system user $account"
        useradd --system --gid "$account" --home-dir /nonexistent --no-create-home \
            --shell /usr/sbin/nologin "$account" || fail "could not create the user $account"
    fi
    getent group "$account" >/dev/null && getent passwd "$account" >/dev/null ||
        fail "the system group and user $account are not both there: the service runs as $account; nothing was prepared"
fi
if [ -z "$group" ]; then
    group=$account
    if ! getent group "$account" >/dev/null; then
        echo "No group $account on this machine: the folders and the key keep their group"
        group=
    fi
fi
owner=root${group:+:$group}

# Owners and modes are set by name below, run as root: only where no other
# account can put something else under that name meanwhile. From / down,
# every folder on the way must be root's (or this account's) and writable by
# no other (a sticky folder such as /tmp only where the next name is root's
# or this account's); a link is followed only from such a folder, one link at
# a time, so the folders its text leads through are looked at the same way.
me=$(id -u)
ours() { [ "$1" = 0 ] || [ "$1" = "$me" ]; }
trusted() { # trusted PATH: fails unless no other account can change what PATH names
    asked=$1
    at=/ # the folder reached: no link in it, each folder in it looked at
    rest=${1#/}
    links=0
    made=0 # how deep below $at the names are that mkdir -p makes, as root
    while [ -n "$rest" ]; do
        name=${rest%%/*}
        case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac
        case $name in '' | .) continue ;; esac
        if [ "$made" -gt 0 ]; then
            if [ "$name" = .. ]; then made=$((made - 1)); else made=$((made + 1)); fi
            continue
        fi
        if [ "$name" = .. ]; then
            # The folder before, as the kernel takes it: $at holds no link.
            at=${at%/*}
            at=${at:-/}
            continue
        fi
        next=${at%/}/$name
        if [ -e "$next" ] || [ -L "$next" ]; then
            set -- $(stat -c '%u %f' -- "$at") $(stat -c '%u %f' -- "$next")
        else
            set -- $(stat -c '%u %f' -- "$at") 0 0 # made below, by root
        fi
        [ $# = 4 ] || fail "cannot look at $next: nothing was prepared"
        ours "$1" && { [ $((0x$2 & 18)) = 0 ] || { [ $((0x$2 & 512)) != 0 ] && ours "$3"; }; } ||
            fail "$at may be changed by another account than root: nothing was prepared"
        if [ "$4" = 0 ]; then
            made=1
            continue
        fi
        case $((0x$4 & 61440)) in
        40960) # a link root (or this account) made: its text, walked from
            # / or from the link's folder
            links=$((links + 1))
            [ "$links" -le 40 ] || fail "$asked: too many symbolic links on the way: nothing was prepared"
            text=$(readlink -- "$next" && echo .) || fail "cannot read the link $next: nothing was prepared"
            text=${text%?.} # readlink's line end and the dot kept the text's own
            case $text in /*) at=/ ;; esac
            rest=$text${rest:+/$rest}
            ;;
        16384) at=$next ;;
        *) fail "$next is not a folder: nothing was prepared" ;;
        esac
    done
}

for path in "$data" "${key:+$(dirname -- "$key")}" "$key"; do
    [ -z "$path" ] || [ ! -L "$path" ] || fail "$path is a symbolic link that is never followed: nothing was prepared"
done
[ -z "$data" ] || trusted "$data"
[ -z "$key" ] || trusted "$(dirname -- "$key")"

if [ -n "$data" ]; then
    mkdir -p -- "$data"
    # Once more now that it is there: in a sticky folder it must be root's.
    [ ! -L "$data" ] || fail "$data is a symbolic link that is never followed: nothing was prepared"
    trusted "$data"
    chown -- "$owner" "$data" || fail "could not give $data to $owner"
    chmod 2770 -- "$data"
fi
[ -n "$key" ] || { echo "Data folder $data is ready for the service"; exit 0; }

# The key's folder first: once it is root's and 0750, no other account can
# change the names in it.
keys=$(dirname -- "$key")
mkdir -p -- "$keys"
[ ! -L "$keys" ] || fail "$keys is a symbolic link that is never followed: nothing was prepared"
trusted "$keys"
chown -- "$owner" "$keys" || fail "could not give $keys to $owner"
chmod 0750 -- "$keys"
if [ ! -e "$key" ] && [ ! -L "$key" ]; then
    echo "Making the machine key $key"
    # Private while written, in a file of this run's own; a hard link puts
    # it in place only when no key appeared meanwhile.
    made=$(umask 077 && mktemp -- "$key.XXXXXX")
    head -c 32 /dev/urandom >"$made"
    ln -- "$made" "$key" 2>/dev/null || true
    rm -f -- "$made"
fi
[ ! -L "$key" ] || fail "$key is a symbolic link that is never followed"
[ -f "$key" ] || fail "$key is not a plain file"
size=$(wc -c <"$key" | tr -d ' ')
[ "$size" = 32 ] || fail "the machine key $key holds $size bytes, not 32: every secret sealed under it would be unreadable. It is left as it is for inspection; nothing more was prepared"
chown -h -- "$owner" "$key" || fail "could not give $key to $owner"
chmod 0640 -- "$key"
echo "Data folder $data and machine key $key are ready for the service"
