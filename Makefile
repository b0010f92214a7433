# Two commands for a newcomer: `make test` and `make demo`.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: test demo bootstrap build check fuzz fuzz-build bench asan tsan clean

test: build check fuzz

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake --preset release >/dev/null
	cmake --build --preset release -j$(JOBS)

check:
	ctest --preset release -j$(JOBS)

fuzz-build: bootstrap
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j$(JOBS)

fuzz: fuzz-build
	scripts/fuzz $(FUZZ_SECONDS)

bench: build
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || true; done

asan: bootstrap
	cmake --preset asan-ubsan >/dev/null
	cmake --build --preset asan-ubsan -j$(JOBS)
	ctest --preset asan-ubsan -j$(JOBS)

tsan: bootstrap
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j$(JOBS)
	ctest --preset tsan -j$(JOBS)

demo:
	@echo "make demo: the talking-avatar demo arrives with the render context; nothing to render yet." >&2
	@exit 2

clean:
	rm -rf build out
