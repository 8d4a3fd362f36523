# The product configuration, sourced by the scripts that build what a user
# runs (package.sh, install-plugins.sh, run-app.sh): no test seam
# (RETROGRAB_E2E_SAVE_PATH), no tests, no benchmarks. Its folder is never the
# test build's, so switching between them regenerates and recompiles nothing.
product_build_dir=build-pkg
product_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# configure_product DIR: configures DIR (absolute, or relative to the source root,
# where the scripts start).
configure_product()
{
    cmake -S "$product_source_dir" -B "$1" -DCMAKE_BUILD_TYPE=Release -DRETROGRAB_E2E_SAVE_PATH=OFF \
          -DRETROGRAB_BUILD_TESTS=OFF -DRETROGRAB_BUILD_BENCHMARKS=OFF -DRETROGRAB_BUILD_PLUGINS=ON >/dev/null
}
