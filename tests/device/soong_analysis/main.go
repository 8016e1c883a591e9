// Android.bp as Soong's own analysis takes it: the cc module types of
// Debian's build of Soong, a device of 64- and 32-bit x86, the file at a
// folder of a tree whose platform modules are missing. Every property is
// read as Soong reads it (an unknown or misspelt one, a path outside the
// module's folder, -I in cflags, link flags that have properties of their own
// are errors). The analysis's errors are printed and exit 1; otherwise each
// module of the file is printed with what it takes from the tree:
//
//	MODULE VARIANT: DEPENDENCY DEPENDENCY ...
//
// Usage: soong_analysis ANDROID_BP
package main

import (
	"fmt"
	"io/ioutil"
	"os"
	"regexp"
	"sort"
	"strings"

	"github.com/google/blueprint"
	"github.com/google/blueprint/proptools"

	"android/soong/android"
	"android/soong/cc"
)

// Where the file sits in the tree; the toolchain's own modules sit at the top.
const projectDir = "device/project"

var missing = regexp.MustCompile(`missing dependencies: ([^\n]*)`)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: soong_analysis ANDROID_BP")
		os.Exit(2)
	}
	bp, err := ioutil.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	buildDir, err := ioutil.TempDir("", "soong_analysis")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer os.RemoveAll(buildDir)

	// The toolchain's libraries (libc, libc++, crt objects) as Soong's own
	// tests give them, so that only what a device tree adds is missing.
	config := cc.TestConfig(buildDir, android.Android, nil, "", map[string][]byte{
		projectDir + "/Android.bp": bp,
	})
	config.Targets[android.Android] = []android.Target{
		{Os: android.Android, Arch: android.Arch{ArchType: android.X86_64, ArchVariant: "silvermont",
			Abi: []string{"x86_64"}}, NativeBridge: android.NativeBridgeDisabled},
		{Os: android.Android, Arch: android.Arch{ArchType: android.X86, ArchVariant: "silvermont",
			Abi: []string{"x86"}}, NativeBridge: android.NativeBridgeDisabled},
	}
	config.AndroidFirstDeviceTarget = config.Targets[android.Android][0]
	config.TestProductVariables.DeviceArch = proptools.StringPtr("x86_64")
	config.TestProductVariables.DeviceArchVariant = proptools.StringPtr("silvermont")
	config.TestProductVariables.DeviceSecondaryArch = proptools.StringPtr("x86")
	config.TestProductVariables.DeviceSecondaryArchVariant = proptools.StringPtr("silvermont")
	config.TestProductVariables.Allow_missing_dependencies = proptools.BoolPtr(true)

	ctx := cc.CreateTestContext()
	ctx.SetAllowMissingDependencies(true)
	ctx.Register(config)
	_, errs := ctx.ParseFileList(".", []string{"Android.bp", projectDir + "/Android.bp"})
	if len(errs) == 0 {
		_, errs = ctx.PrepareBuildActions(config)
	}
	if len(errs) > 0 {
		for _, err := range errs {
			fmt.Println(strings.ReplaceAll(err.Error(), projectDir+"/", ""))
		}
		os.Exit(1)
	}

	var lines []string
	ctx.VisitAllModules(func(m blueprint.Module) {
		if ctx.ModuleDir(m) != projectDir {
			return
		}
		module, ok := m.(android.Module)
		if !ok || !module.Enabled() {
			return
		}
		deps := map[string]bool{}
		for _, params := range module.BuildParamsForTests() {
			if params.Rule == android.ErrorRule {
				if found := missing.FindStringSubmatch(params.Args["error"]); found != nil {
					for _, dep := range strings.Split(found[1], ", ") {
						deps[strings.TrimSpace(dep)] = true
					}
				}
			}
		}
		var names []string
		for dep := range deps {
			names = append(names, dep)
		}
		sort.Strings(names)
		lines = append(lines, fmt.Sprintf("%s %s: %s", ctx.ModuleName(m), ctx.ModuleSubDir(m),
			strings.Join(names, " ")))
	})
	sort.Strings(lines)
	fmt.Println(strings.Join(lines, "\n"))
}
