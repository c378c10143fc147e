"""The command line: `python -m tamberlox ...` and the `tamberlox` console script."""

import sys


def main():
    from tamberlox.keldro import start

    start(sys.argv)


if __name__ == "__main__":
    main()
