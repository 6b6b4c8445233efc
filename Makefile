# Set-up, build, tests and demo. Each target installs the Debian packages it needs first.
MAKEFLAGS += --no-print-directory
BUILD ?= build
# Build jobs: every core of the machine unless set (make JOBS=4 ...).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR := $(if $(CI),ON,OFF)

.PHONY: all deps configure build demo-build test soak demo package clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNFCE_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

# Only what the demo runs: the server and the NFe-service simulator.
demo-build: configure
	@cmake --build $(BUILD) -j$(JOBS) --target dozadenfce nfe_service_sim

test: build
	@bash scripts/install-deps.sh --tests
	@JOBS=$(JOBS) bash scripts/run-tests.sh $(BUILD)

# The Debian package, in $(BUILD)/dozadenfce_<version>_<arch>.deb.
package: build
	@cd $(BUILD) && cpack -G DEB

# The long proofs (hours; make test runs short forms of them): each script in SOAK_SCRIPTS is run
# as `bash SCRIPT BUILD`, at low priority, all of them even when one fails.
SOAK_SCRIPTS := \
	fuzz/soak.sh \
	tests/soak/mixed_load.sh \
	tests/soak/under_load.sh \
	tests/security/sqlmap-scan.sh

soak: build
	@failed=; for s in $(SOAK_SCRIPTS); do \
	  echo "== $$s"; nice bash $$s $(BUILD) || failed="$$failed $$s"; \
	done; \
	if [ -n "$$failed" ]; then echo "soak failed:$$failed"; exit 1; fi

demo: demo-build
	@bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD)
