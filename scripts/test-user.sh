# Sourced by scripts/test: when running as root, make the unprivileged user
# that the tests run the UI process as, and tell the tests its name.
if [ "$(id -u)" -eq 0 ]; then
  if ! id kivuser >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin kivuser
  fi
  export KIV_TEST_USER=kivuser
fi
