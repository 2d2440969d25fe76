"""The package's version, written by CMake from the project's version at configure time."""
__version__ = "1.0.0"
