"""Snapshot dataset models in object storage: supply-chain relations and economist estimates."""
import bisect as bisect
import os as os
import warnings as warnings
from abc import ABC as ABC, abstractmethod as abstractmethod
from datetime import datetime as datetime, timedelta as timedelta
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional, Union as Union

import pandas as pd
from tqdm import tqdm as tqdm

from .tobrel import list_s3_objects as list_s3_objects, read_from_s3 as read_from_s3

SHOW_WARNINGS: bool
bql_Service: Optional[type]
bq: Any
boto3: Any
pa: Any
pq: Any

def _require_pyarrow() -> None: ...
def _require_boto3() -> None: ...
def get_next_friday(date_string: str) -> str: ...
def find_closest_earlier_date(target_date_str: str, date_list: list[str]) -> Optional[str]: ...
def ticker_to_figi(tickers: Union[List[str], str], bq: Any) -> Dict[str, str]: ...
def figi_to_ticker(figis: Union[List[str], str], bq: Any) -> Dict[str, str]: ...

class Vessiq(ABC):
    @abstractmethod
    def _load_snapshot(self) -> None: ...
    @abstractmethod
    def get_data(self, as_of_date: str) -> pd.DataFrame: ...

class SPLC(Vessiq):
    bucket: str
    folder_path: str
    dataset_names: Dict[str, str]
    dataset: str
    dataset_name: str
    bq: Any
    data: pd.DataFrame
    def file_path_func(self, dataset_name: Any, file_date: Any) -> str: ...
    def __init__(self, as_of_date: Optional[str] = None, dataset: str = "supplier", bq: Any = None) -> None: ...
    def get_distinct(self) -> List[Any]: ...
    def _load_snapshot(self, as_of_date: Optional[str] = None) -> None: ...
    def get_data(self, tickers: List[str], start: str, end: str) -> pd.DataFrame: ...  # type: ignore[override]

class ECOEST(Vessiq):
    bucket: str
    file_path: str
    data: pd.DataFrame
    def __init__(self, as_of_date: Optional[str] = None) -> None: ...
    def get_distinct(self, column: str, bucket: str, key: str) -> List[Any]: ...
    def _load_snapshot(self, as_of_date: Optional[str] = None) -> None: ...
    def get_data(  # type: ignore[override]
        self, tickers: List[str], start: Optional[str] = None, end: Optional[str] = None
    ) -> pd.DataFrame: ...
