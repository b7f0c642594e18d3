// dvzel-server token --key FILE --sid SID --origin ORIGIN [--ts MS] [--exp MS]
// dvzel-server encrypt --key FILE TEXT
//
// Prints one token or encrypted parameter; exit 2 with the reason on bad input.
package main

import (
	"flag"
	"fmt"
	"os"

	"dvzel.example/dvzelserver"
)

func run(args []string) (string, error) {
	if len(args) == 0 {
		return "", fmt.Errorf("usage: dvzel-server token|encrypt --key FILE ...")
	}
	flags := flag.NewFlagSet(args[0], flag.ContinueOnError)
	keyFile := flags.String("key", "", "PEM private key (token) or 32-hex-digit key file (encrypt)")
	sid := flags.String("sid", "", "session identifier")
	origin := flags.String("origin", "", "the page origin the token is bound to")
	ts := flags.Int64("ts", 0, "issue time, ms since 1970 (default now)")
	exp := flags.Int64("exp", 0, "expiry time, ms since 1970 (default five minutes after ts)")
	if err := flags.Parse(args[1:]); err != nil {
		return "", err
	}
	keyText, err := os.ReadFile(*keyFile)
	if err != nil {
		return "", err
	}
	switch {
	case args[0] == "token" && flags.NArg() == 0:
		key, err := dvzelserver.ParseSigningKey(keyText)
		if err != nil {
			return "", err
		}
		return dvzelserver.SignSessionToken(key, dvzelserver.Claims{Sid: *sid, Origin: *origin, Ts: *ts, Exp: *exp})
	case args[0] == "encrypt" && flags.NArg() == 1:
		key, err := dvzelserver.ParseParamKey(string(keyText))
		if err != nil {
			return "", err
		}
		return dvzelserver.EncryptLegacyParam(key, flags.Arg(0))
	}
	return "", fmt.Errorf("usage: dvzel-server token --key FILE --sid SID --origin ORIGIN [--ts MS] [--exp MS] | encrypt --key FILE TEXT")
}

func main() {
	out, err := run(os.Args[1:])
	if err != nil {
		fmt.Fprintln(os.Stderr, "dvzel-server:", err)
		os.Exit(2)
	}
	fmt.Println(out)
}
