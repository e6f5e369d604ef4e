# No saved results yet: HALVORN_DEPS_CHECKS=write fills this file (see scripts/in-chroot/deps-checks.sh).
